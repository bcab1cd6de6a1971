#!/usr/bin/python3
"""A stand-in for the trajectory tracker: serves mrs_msgs/TrackerTrajectorySrv on ~trajectory
(remap it to the planner's trajectory_topic), republishes every request it gets on ~received
before answering, and answers after ~delay seconds."""
import rospy
from mrs_msgs.msg import TrackerTrajectory
from mrs_msgs.srv import TrackerTrajectorySrv, TrackerTrajectorySrvResponse


def main():
    rospy.init_node("tracker")
    delay = rospy.get_param("~delay", 0.0)
    received = rospy.Publisher("~received", TrackerTrajectory, queue_size=100)

    def handle(req):
        received.publish(req.trajectory_msg)
        if delay > 0.0:
            rospy.sleep(delay)
        return TrackerTrajectorySrvResponse(success=True, message="ok")

    rospy.Service("~trajectory", TrackerTrajectorySrv, handle)
    rospy.spin()


if __name__ == "__main__":
    main()

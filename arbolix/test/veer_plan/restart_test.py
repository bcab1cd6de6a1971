#!/usr/bin/python3
"""A planner loaded again under the same name takes its profile afresh: the switch values that a
planner wrote to its private parameters itself (its settings at start-up, a reconfigure change)
are not taken for explicit switches, while switches that someone else set still win."""
import signal
import subprocess
import time
import unittest

import dynamic_reconfigure.client
import rospy
import rostest

NAME = "/planner"
FOREST = {"histogram_mode": "memory", "sector_deg": 5, "lookahead_radius": 4.0,
          "heading_choice": "valley", "trajectory_yaw_offset": 0.0}
DESIGNED = {"histogram_mode": "window", "sector_deg": 30, "lookahead_radius": 0.0,
            "heading_choice": "designed", "trajectory_yaw_offset": 0.52}


class Restart(unittest.TestCase):
    def setUp(self):
        self.loader = None
        if rospy.has_param(NAME):
            rospy.delete_param(NAME)

    def tearDown(self):
        self.unload()

    def load(self, profile):
        """Loads the planner with the given profile and returns its reconfigure client."""
        rospy.set_param(NAME + "/profile", profile)
        self.loader = subprocess.Popen(["rosrun", "nodelet", "nodelet", "load",
                                        "arbolix::Veer_plan", "/manager", "__name:=planner"])
        return dynamic_reconfigure.client.Client(NAME, timeout=30)

    def unload(self):
        if self.loader is None:
            return
        subprocess.check_call(["rosrun", "nodelet", "nodelet", "unload", NAME, "/manager"])
        self.loader.send_signal(signal.SIGINT)
        self.loader.wait(10)
        self.loader = None
        # The server's topics go with the planner; the next load advertises them anew.
        time.sleep(0.5)

    def settings(self, client, names):
        config = client.get_configuration(timeout=10)
        return {name: config[name] for name in names}

    def restart(self, first, second, between=None):
        """Loads with profile `first`, unloads, calls between(), loads with `second`: the
        second planner's settings."""
        self.load(first)
        self.unload()
        if between:
            between()
        return self.settings(self.load(second), FOREST)

    def assertSettings(self, got, want):
        for name, value in want.items():
            if isinstance(value, float):
                self.assertAlmostEqual(got[name], value, places=6, msg=name)
            else:
                self.assertEqual(got[name], value, name)

    def test_each_start_takes_its_own_profile(self):
        self.assertSettings(self.restart("forest", "designed"), DESIGNED)
        self.unload()
        self.assertSettings(self.restart("designed", "forest"), FOREST)

    def test_a_switch_set_explicitly_still_wins(self):
        # As roslaunch does at every start: the same explicit value, set again.
        rospy.set_param(NAME + "/sector_deg", 10)
        got = self.restart("forest", "designed",
                           between=lambda: rospy.set_param(NAME + "/sector_deg", 10))
        self.assertSettings(got, dict(DESIGNED, sector_deg=10))

    def test_a_value_set_by_hand_between_two_starts_wins(self):
        got = self.restart("forest", "designed",
                           between=lambda: rospy.set_param(NAME + "/lookahead_radius", 3.0))
        self.assertSettings(got, dict(DESIGNED, lookahead_radius=3.0))

    def test_a_reconfigure_change_lasts_until_the_planner_is_loaded_again(self):
        client = self.load("forest")
        answer = client.update_configuration({"lookahead_radius": 2.0})
        self.assertEqual(answer["lookahead_radius"], 2.0)
        self.unload()
        self.assertSettings(self.settings(self.load("forest"), FOREST), FOREST)


if __name__ == "__main__":
    rospy.init_node("restart_test")
    rostest.rosrun("arbolix", "restart", Restart)

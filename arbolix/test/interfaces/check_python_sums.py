#!/usr/bin/env python3
"""Checks the generated Python interface types against independently derived MD5 sums.

Arguments are TYPE=SUM pairs, with srv: in front of service types; each type's _md5sum and _type
must match. Also checks the wire sizes of the requests that outside peers exchange with us.
"""
import importlib
import io
import sys


def find_class(datatype, is_service):
    package, name = datatype.split("/")
    if is_service or name.endswith("Request") or name.endswith("Response"):
        module = importlib.import_module(package + ".srv")
    else:
        module = importlib.import_module(package + ".msg")
    return getattr(module, name)


def wire_size(message):
    buff = io.BytesIO()
    message.serialize(buff)
    return len(buff.getvalue())


def main(pairs):
    failures = []
    for pair in pairs:
        datatype, expected = pair.split("=")
        is_service = datatype.startswith("srv:")
        datatype = datatype[len("srv:"):] if is_service else datatype
        cls = find_class(datatype, is_service)
        if cls._md5sum != expected:
            failures.append("%s: generated sum %s, derived %s" % (datatype, cls._md5sum, expected))
        if cls._type != datatype:
            failures.append("%s: generated type string %s" % (datatype, cls._type))
        if is_service:
            for half in (cls._request_class, cls._response_class):
                if not half._type.startswith(datatype):
                    failures.append("%s: half %s" % (datatype, half._type))

    from arbolix.srv import goOnRequest
    from mav_manager.srv import Vec4Request
    from mrs_msgs.msg import TrackerPoint
    from mrs_msgs.srv import TrackerTrajectorySrvRequest

    request = TrackerTrajectorySrvRequest()
    sizes = [("empty trajectory request", request, 27)]
    request = TrackerTrajectorySrvRequest()
    request.trajectory_msg.points = [TrackerPoint(1.0, 2.0, 3.0, 0.5) for _ in range(3)]
    sizes.append(("trajectory request with 3 points", request, 27 + 3 * 16))
    sizes.append(("Vec4 request", Vec4Request(goal=[1.0, 2.0, 3.0, 4.0]), 16))
    sizes.append(("goOn request", goOnRequest(isOn=1.0), 4))
    for name, message, expected in sizes:
        size = wire_size(message)
        if size != expected:
            failures.append("%s: %d bytes, expected %d" % (name, size, expected))

    for failure in failures:
        print("FAIL " + failure)
    print("%d types checked, %d failures" % (len(pairs), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

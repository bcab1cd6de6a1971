#!/usr/bin/python3
"""The trunk map's figures on small hand-made cases: which stems count as near the path, the one
to one pairing, completeness, extra trunks, the errors and their pooling over flights, the true
stem's position at breast height, and the report's lines."""
import math
import os
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import map_eval  # noqa: E402

# A straight path along x from 0 to 10 m, sampled every metre.
PATH = [(float(x), 0.0) for x in range(11)]


def marker(x, y, z, diameter, height, q=(0.0, 0.0, 0.0, 1.0)):
    """A stand-in for a visualization_msgs/Marker: only the fields the evaluation reads."""
    v = types.SimpleNamespace
    return v(pose=v(position=v(x=x, y=y, z=z), orientation=v(x=q[0], y=q[1], z=q[2], w=q[3])),
             scale=v(x=diameter, y=diameter, z=height))


def lean_quaternion(lx, ly):
    """The rotation of +z onto (lx, ly, 1), as the simulator builds it."""
    n = math.sqrt(lx * lx + ly * ly + 1)
    angle = math.acos(1 / n)
    h = math.hypot(lx, ly)
    s = math.sin(angle / 2)
    return (-ly / h * s, lx / h * s, 0.0, math.cos(angle / 2))


class Figures(unittest.TestCase):
    def test_a_hand_made_flight(self):
        truth = [
            (2.0, 1.0, 0.30),   # found: 0.1 m off, 0.02 m too wide
            (5.0, -4.9, 0.20),  # within 5 m of the path, not mapped: missed
            (9.0, -1.0, 0.20),  # found: 0.2 m off, 0.03 m too narrow
            (8.0, 6.0, 0.40),   # far from the path: neither counted nor missed
            (4.0, 5.2, 0.25),   # just outside the corridor, mapped just inside it
        ]
        mapped = [
            (2.1, 1.0, 0.32),
            (9.0, -1.2, 0.17),
            (4.0, 4.9, 0.25),   # on a stem outside the corridor: no extra trunk
            (7.0, 2.0, 0.30),   # no stem near: extra
            (8.3, 6.0, 0.40),   # outside the corridor: not counted
        ]
        m = map_eval.evaluate(mapped, truth, PATH)
        self.assertEqual((m["true_stems"], m["found"], m["mapped"], m["extra"]), (3, 2, 4, 1))
        self.assertAlmostEqual(m["completeness"], 2 / 3)
        self.assertAlmostEqual(m["extra_share"], 1 / 4)
        self.assertEqual(m["missed"], [[5.0, -4.9, 0.20]])
        self.assertEqual(m["extra_trunks"], [[7.0, 2.0, 0.30]])
        self.assertAlmostEqual(m["position_error_median_m"], 0.15, places=4)
        self.assertAlmostEqual(m["position_error_rmse_m"], math.sqrt((0.01 + 0.04) / 2), places=4)
        self.assertAlmostEqual(m["dbh_error_median_m"], 0.025, places=4)
        self.assertAlmostEqual(m["dbh_rmse_m"], math.sqrt((0.0004 + 0.0009) / 2), places=4)
        self.assertAlmostEqual(m["dbh_bias_m"], -0.005, places=4)

    def test_nothing_to_divide_by(self):
        # name, mapped, truth, path, completeness, extra share
        cases = [
            ("empty map", [], [(2.0, 1.0, 0.3)], PATH, 0.0, None),
            ("no stem near the path", [(2.0, 1.0, 0.3)], [(2.0, 9.0, 0.3)], PATH, None, 1.0),
            ("no path", [(2.0, 1.0, 0.3)], [(2.0, 1.0, 0.3)], [], None, None),
        ]
        for name, mapped, truth, path, completeness, extra in cases:
            with self.subTest(name):
                m = map_eval.evaluate(mapped, truth, path)
                self.assertEqual(m["completeness"], completeness)
                self.assertEqual(m["extra_share"], extra)
                self.assertIsNone(m["dbh_rmse_m"])
                self.assertIsNone(m["position_error_median_m"])


class ReferenceDiameters(unittest.TestCase):
    def test_errors_against_the_reference_where_a_stem_has_one(self):
        # Both stems found; the first has a ring of 0.25 m, the second none.
        truth = [(2.0, 1.0, 0.60, 0.25), (6.0, -1.0, 0.40, None)]
        m = map_eval.evaluate([(2.0, 1.1, 0.27), (6.0, -1.0, 0.20)], truth, PATH)
        self.assertEqual((m["found"], m["true_stems"], m["dbh_stems"]), (2, 2, 1))
        self.assertCountEqual([e[1] for e in m["errors"]], [0.02, None])
        self.assertAlmostEqual(m["dbh_rmse_m"], 0.02)
        self.assertAlmostEqual(m["position_error_median_m"], 0.05)  # both pairs
        pooled = map_eval.pool([m, m])
        self.assertEqual(pooled["dbh_stems"], 2)
        self.assertAlmostEqual(pooled["dbh_rmse_m"], 0.02)

    def test_rings_laid_out_as_the_stand_and_given_to_the_stems(self):
        rings = [(1.0, 1.0, 0.25), (9.5, 4.0, 0.3)]
        # Copies every 11.9 m x 10.5 m from (-5, 0): only the first copy of the second ring lies inside.
        tiled = map_eval.tile(rings, (11.9, 10.5), (-5.0, 10.0, 0.0, 12.0))
        self.assertEqual(sorted((round(x, 3), round(y, 3)) for x, y, _ in tiled),
                         [(-4.0, 1.0), (-4.0, 11.5), (4.5, 4.0), (7.9, 1.0), (7.9, 11.5)])
        stems = [(-4.1, 1.2, 0.5), (4.5, 4.31, 0.4), (7.9, 11.5, 0.3)]
        self.assertEqual([s[3] for s in map_eval.with_reference_dbh(stems, tiled)],
                         [0.25, None, 0.25])


class Pairing(unittest.TestCase):
    def test_one_to_one_nearest_first(self):
        # name, mapped, truth, the (mapped, truth) pairs
        cases = [
            ("a stem mapped twice is found once, the second trunk is left",
             [(1.0, 0.0, 0.3), (1.2, 0.0, 0.3)], [(1.1, 0.05, 0.3)], [(1, 0)]),
            ("two stems near one trunk: the nearer is found",
             [(1.0, 0.0, 0.3)], [(1.3, 0.0, 0.3), (0.9, 0.0, 0.3)], [(0, 1)]),
            ("the nearest pair goes first even where that leaves a trunk alone",
             [(1.0, 0.0, 0.3), (1.6, 0.0, 0.3)], [(1.3, 0.0, 0.3), (1.5, 0.0, 0.3)],
             [(1, 1), (0, 0)]),
            ("at the match distance", [(0.0, 0.0, 0.3)], [(0.5, 0.0, 0.3)], [(0, 0)]),
            ("beyond it", [(0.0, 0.0, 0.3)], [(0.501, 0.0, 0.3)], []),
        ]
        for name, mapped, truth, expected in cases:
            with self.subTest(name):
                got = [(i, j) for i, j, _ in map_eval.pair(mapped, truth)]
                self.assertEqual(got, expected)

    def test_a_stem_mapped_twice_leaves_one_extra_trunk(self):
        m = map_eval.evaluate([(1.0, 0.0, 0.3), (1.2, 0.0, 0.3)], [(1.1, 0.0, 0.3)], PATH)
        self.assertEqual((m["found"], m["true_stems"], m["extra"], m["mapped"]), (1, 1, 1, 2))


class Corridor(unittest.TestCase):
    def test_distance_to_the_path(self):
        bend = [(0.0, 0.0), (10.0, 0.0), (10.0, 10.0)]
        # name, point, path, distance
        cases = [
            ("beside the middle of a segment", (5.0, 4.9), bend, 4.9),
            ("beyond the last point", (10.0, 13.0), bend, 3.0),
            ("inside the bend", (8.0, 2.0), bend, 2.0),
            ("before the first point", (-3.0, -4.0), bend, 5.0),
            ("a path of one point", (3.0, 4.0), [(0.0, 0.0)], 5.0),
            ("a path that stands still", (3.0, 4.0), [(0.0, 0.0), (0.0, 0.0)], 5.0),
            ("no path", (0.0, 0.0), [], math.inf),
        ]
        for name, (x, y), path, distance in cases:
            with self.subTest(name):
                self.assertAlmostEqual(map_eval.distance_to_path(x, y, path), distance)

    def test_thinned_path_keeps_its_ends(self):
        path = [(i * 0.03, 0.0) for i in range(11)]  # 0.3 m in 3 cm steps
        thin = map_eval.thin_path(path, 0.1)
        self.assertEqual(thin[0], path[0])
        self.assertEqual(thin[-1], path[-1])
        self.assertTrue(all(math.dist(a, b) >= 0.1 - 1e-9 for a, b in zip(thin, thin[1:-1])))


class Pool(unittest.TestCase):
    def test_counts_add_and_errors_pool(self):
        a = map_eval.evaluate([(2.0, 0.5, 0.32)], [(2.0, 0.5, 0.30), (6.0, 1.0, 0.2)], PATH)
        b = map_eval.evaluate([(3.0, 0.5, 0.26), (8.0, 1.0, 0.2)], [(3.0, 0.5, 0.30)], PATH)
        m = map_eval.pool([a, None, b])
        self.assertEqual(m["flights"], 2)
        self.assertEqual((m["found"], m["true_stems"], m["extra"], m["mapped"]), (2, 3, 1, 3))
        # The medians and RMSE of both flights' errors together (+0.02 and -0.04).
        self.assertAlmostEqual(m["dbh_error_median_m"], 0.03, places=4)
        self.assertAlmostEqual(m["dbh_rmse_m"], math.sqrt((0.0004 + 0.0016) / 2), places=4)

    def test_no_map_at_all(self):
        self.assertIsNone(map_eval.pool([None, None]))
        self.assertIsNone(map_eval.pool([]))


class StemAtHeight(unittest.TestCase):
    def test_position_at_breast_height(self):
        lean = (0.1, -0.05)  # m along x and y per metre of height
        q = lean_quaternion(*lean)
        # name, marker, x, y
        cases = [
            ("upright", marker(3.0, 4.0, 9.0, 0.3, 18.0), 3.0, 4.0),
            ("no rotation set", marker(3.0, 4.0, 9.0, 0.3, 18.0, (0, 0, 0, 0)), 3.0, 4.0),
            # Centred at 9 m: the base lies 0.9 m back along x, 0.45 m forward along y.
            ("leaning", marker(3.9, 3.55, 9.0, 0.3, 18.0, q), 3.0 + 0.13, 4.0 - 0.065),
            ("leaning, quaternion not normalised",
             marker(3.9, 3.55, 9.0, 0.3, 18.0, tuple(2 * v for v in q)), 3.13, 3.935),
        ]
        for name, m, x, y in cases:
            with self.subTest(name):
                sx, sy, d = map_eval.stem_at_height(m)
                self.assertAlmostEqual(sx, x, places=6)
                self.assertAlmostEqual(sy, y, places=6)
                self.assertEqual(d, 0.3)


class Report(unittest.TestCase):
    def test_lines(self):
        m = map_eval.evaluate([(2.1, 1.0, 0.32), (7.0, 2.0, 0.3)],
                              [(2.0, 1.0, 0.30), (5.0, -4.9, 0.2)], PATH)
        m.update(trunks=[[2.1, 1.0, 0.32], [7.0, 2.0, 0.3]], source="/tmp/trunk_map.csv")
        self.assertEqual(map_eval.report_lines(m), [
            "trunk map        2 confirmed trunks (/tmp/trunk_map.csv)",
            "map near path    1/2 stems within 5 m found (50.0 %), 1/2 mapped trunks there extra "
            "(50.0 %)",
            "map errors       position median 0.100 m, RMSE 0.100 m; DBH median 0.020 m, RMSE "
            "0.020 m, bias +0.020 m (1 stems)",
        ])
        m["dbh_reference"] = "the bark rings of rings.csv"
        self.assertTrue(map_eval.report_lines(m)[2].endswith(
            "(1 stems, against the bark rings of rings.csv)"))

    def test_without_map_or_pairs(self):
        self.assertEqual(map_eval.report_lines(None), ["trunk map        none"])
        m = map_eval.evaluate([], [(2.0, 1.0, 0.3)], PATH)
        m.update(trunks=[], source="/trunk_map/map")
        self.assertEqual(map_eval.report_lines(m)[2], "map errors       position median -, RMSE "
                         "-; DBH median -, RMSE -, bias - (0 stems)")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The stand's reference rings: the bark the simulator adds to a stem that the plot's edge cuts
(only outside the scan's box, on the table's circle), and the rings table in the package being
the one stand_rings.py makes from the plot scan and its trunk table."""
import math
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "scripts")
sys.path.insert(0, SCRIPTS)
import stand_rings  # noqa: E402

# The corners of a 10 m square scan: its box.
BOX = [(0.0, 0.0, 0.0), (10.0, 10.0, 0.0), (0.0, 10.0, 0.0), (10.0, 0.0, 0.0)]


class CutStemBark(unittest.TestCase):
    def test_bark_only_outside_the_box_on_the_tables_circle(self):
        # (trunk x, y, diameter; share of its circle outside the box)
        cases = [
            ((5.0, 5.0, 0.4), 0.0),  # inside: the scan holds all its bark
            ((5.0, 9.8, 0.4), 0.0),  # touching the north edge from inside
            ((5.0, 9.95, 0.4), 0.5 - math.asin(0.25) / math.pi),  # the edge cuts a cap
            ((5.0, 10.0, 0.4), 0.5),  # its axis on the edge
            ((10.0, 0.0, 0.4), 0.75),  # a corner
            ((4.0, -0.1, 0.2), 1.0),  # past the south edge, touching it
        ]
        for (tx, ty, d), outside in cases:
            with self.subTest(trunk=(tx, ty, d)):
                bark = stand_rings.cut_stem_bark(BOX, [(tx, ty, d)], top=0.05, step=0.01)
                columns = {(round(x, 9), round(y, 9)) for x, y, _ in bark}
                for x, y, z in bark:
                    self.assertAlmostEqual(math.hypot(x - tx, y - ty), d / 2, places=9)
                    self.assertFalse(0 <= x <= 10 and 0 <= y <= 10, (x, y))
                around = math.ceil(math.pi * d / 0.01)
                self.assertAlmostEqual(len(columns) / around, outside, delta=2.0 / around)
                # Every column runs up from the ground, a point every step to the top.
                self.assertEqual(len(bark), 6 * len(columns))


class RingsTable(unittest.TestCase):
    def test_the_packages_table_is_made_from_the_scan(self):
        root = os.path.join(HERE, "..", "..")
        made = subprocess.check_output(
            [sys.executable, os.path.join(SCRIPTS, "stand_rings.py"),
             os.path.join(root, "data", "pine_plot.pcd"),
             os.path.join(HERE, "..", "config", "pine_plot_trunks.txt")]).decode()
        with open(os.path.join(HERE, "..", "config", "pine_plot_rings.csv")) as f:
            self.assertEqual(made, f.read())

    def test_the_cut_stem_is_judged_by_the_bark_the_lidar_sees(self):
        # The scan holds only the north cap of the stem at (0.39, -0.05), whose ring alone is
        # 0.215 m across; past the edge the world's bark is the table's 0.288 m circle.
        with open(os.path.join(HERE, "..", "config", "pine_plot_rings.csv")) as f:
            rings = [tuple(float(v) for v in line.split(",")[1:4]) for line in f
                     if line.startswith("trunk,")]
        cut = min(rings, key=lambda r: math.hypot(r[0] - 0.391, r[1] + 0.051))
        self.assertLess(math.hypot(cut[0] - 0.391, cut[1] + 0.051), 0.01)
        self.assertGreater(cut[2], 0.26)
        self.assertLessEqual(cut[2], 0.29)
        self.assertEqual(len(rings), 11)


if __name__ == "__main__":
    unittest.main()

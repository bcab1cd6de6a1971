#!/usr/bin/python3
"""Routes across the real stand start and end where there is room: at least 1.2 m from the bark
of every trunk of the stand as the simulator tiles it over the route's area, and 0.8 m from every
solid scan point at flight height; they run about 25 m through the plot's middle at headings
spread round the circle, the area reaches 15 m past both ends, and a seed gives the same routes."""
import math
import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import stand_routes  # noqa: E402

CLOUD = os.path.join(HERE, "..", "data", "pine_plot.pcd")
TRUNKS = os.path.join(HERE, "..", "config", "pine_plot_trunks.txt")
ROUTES = 8


def tiled_trunks(table, area, pitch):
    """The trunks the simulator lays over `area`: copies every pitch from its corner."""
    out = []
    ox = area[0]
    while ox < area[1]:
        oy = area[2]
        while oy < area[3]:
            for x, y, d in table:
                if area[0] <= x + ox <= area[1] and area[2] <= y + oy <= area[3]:
                    out.append((x + ox, y + oy, d))
            oy += pitch[1]
        ox += pitch[0]
    return np.array(out)


class StandRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stand = stand_routes.load_stand(CLOUD, TRUNKS)
        cls.routes = stand_routes.draw_routes(cls.stand, ROUTES, seed=1)

    def test_ends_have_room(self):
        for r in self.routes:
            area = (r["area_x_min"], r["area_x_max"], r["area_y_min"], r["area_y_max"])
            trunks = tiled_trunks(self.stand.trunks, area, stand_routes.PITCH)
            for end in ("start", "goal"):
                x, y = r[end + "_x"], r[end + "_y"]
                bark = np.min(np.hypot(trunks[:, 0] - x, trunks[:, 1] - y) - trunks[:, 2] / 2)
                self.assertGreaterEqual(bark, 1.2, "%s of route at %g" % (end, r["heading"]))
                self.assertGreaterEqual(self.stand.point_room(x, y, 1.75), 0.8)

    def test_routes_cross_the_middle_in_every_direction(self):
        headings = sorted(r["heading"] for r in self.routes)
        gaps = [(b - a) for a, b in zip(headings, headings[1:] + [headings[0] + 360])]
        for g in gaps:
            self.assertAlmostEqual(g, 360.0 / ROUTES, delta=0.2)
        for r in self.routes:
            sx, sy, gx, gy = r["start_x"], r["start_y"], r["goal_x"], r["goal_y"]
            length = math.hypot(gx - sx, gy - sy)
            self.assertGreater(length, 20)
            self.assertLess(length, 30)
            # The straight line passes near the plot's middle (its centre is drawn within 3 m of
            # it, the ends move by 2.5 m at most).
            ux, uy = (gx - sx) / length, (gy - sy) / length
            across = abs((5 - sx) * uy - (5 - sy) * ux)
            self.assertLess(across, 3 * math.sqrt(2) + 2.5)

    def test_area_reaches_past_the_ends_and_starts_on_a_copy(self):
        px, py = stand_routes.PITCH
        for r in self.routes:
            for end in ("start", "goal"):
                x, y = r[end + "_x"], r[end + "_y"]
                self.assertGreaterEqual(x - r["area_x_min"], 15)
                self.assertGreaterEqual(r["area_x_max"] - x, 15)
                self.assertGreaterEqual(y - r["area_y_min"], 15)
                self.assertGreaterEqual(r["area_y_max"] - y, 15)
            self.assertAlmostEqual(r["area_x_min"] / px, round(r["area_x_min"] / px), places=9)
            self.assertAlmostEqual(r["area_y_min"] / py, round(r["area_y_min"] / py), places=9)

    def test_a_seed_gives_the_same_routes(self):
        self.assertEqual(stand_routes.draw_routes(self.stand, ROUTES, seed=1), self.routes)
        self.assertNotEqual(stand_routes.draw_routes(self.stand, ROUTES, seed=2), self.routes)


if __name__ == "__main__":
    unittest.main()

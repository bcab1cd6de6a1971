#!/usr/bin/python3
"""flight_eval.py's passability: world_passability asked for a flight's world (the stand's old
route has a way through, a disc too wide to stand at the start has none, a generated world is not
asked, a program that fails gives nothing), and the table's column counts each world once
whatever the number of profiles."""
import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import flight_eval  # noqa: E402

CLOUD = os.path.join(HERE, "..", "data", "pine_plot.pcd")


def stand_run(profile="forest"):
    a = dict(flight_eval.STAND_ROUTE, world="stand", seed=1, fit_rate=2, stand_cloud=CLOUD)
    return {"cell": ["stand", -1, 2, 0], "profile": profile, "name": profile + "_stand_r2_s1",
            "args": a}


def options(clearances, program=None):
    return argparse.Namespace(launch_arg=[], stand_trunks=flight_eval.default_stand_trunks(),
                              passability_clearances=clearances,
                              passability_program=program or flight_eval.passability_program())


class Passability(unittest.TestCase):
    def test_program_is_built(self):
        self.assertTrue(flight_eval.passability_program(), "world_passability not found")

    def test_the_stand_route_has_a_way_through(self):
        p = flight_eval.passability(stand_run(), options([0.25, 0.1]))
        self.assertEqual(set(p), {"0.25", "0.1"})
        for c in ("0.25", "0.1"):
            self.assertTrue(p[c]["path"])
            self.assertIsNone(p[c]["blocked"])
            # No shorter than the straight 26.5 m, and not a detour round the stand.
            self.assertGreaterEqual(p[c]["length"], 26.4)
            self.assertLess(p[c]["length"], 35)
        self.assertLessEqual(p["0.1"]["length"], p["0.25"]["length"])

    def test_a_disc_wider_than_the_room_at_the_start_has_no_way(self):
        # The start is 1.6 m from the nearest bark: a 3 m clearance leaves no room there.
        p = flight_eval.passability(stand_run(), options([3.0]))
        self.assertFalse(p["3"]["path"])
        self.assertIsNone(p["3"]["length"])
        self.assertIn("start", p["3"]["blocked"])

    def test_generated_worlds_are_not_asked(self):
        run = {"cell": ["generated", 500, 2, 0], "profile": "forest", "name": "forest_d500",
               "args": {"world": "generated", "seed": 1, "density": 500}}
        self.assertIsNone(flight_eval.passability(run, options([0.25])))

    def test_a_failing_program_gives_nothing(self):
        self.assertIsNone(flight_eval.passability(stand_run(), options([0.25], "/bin/false")))


class Column(unittest.TestCase):
    def results(self, ways):
        """Two profiles' flights over the worlds of one cell, `ways`: one passability per world."""
        out = []
        for profile in ("designed", "forest"):
            for n, way in enumerate(ways):
                out.append({"cell": ["scanned", 1000, 2, 36], "profile": profile,
                            "name": "%s_s%d" % (profile, n), "outcome": "timeout",
                            "sim_time": 200, "min_clearance": 0.5, "min_point_clearance": 0.1,
                            "passability": way})
        return out

    def test_each_world_counts_once(self):
        ways = [{"0.25": {"path": True, "length": 44.0, "blocked": None}},
                {"0.25": {"path": True, "length": 50.0, "blocked": None}},
                {"0.25": {"path": False, "length": None, "blocked": None}}]
        text = flight_eval.table(self.results(ways), ["designed", "forest"], passable=["0.25"])
        head, _, row, total = text.splitlines()
        self.assertIn("way through at 0.25 m", head)
        self.assertIn("| 2/3, 47.0 m |", row)
        self.assertIn("| 2/3, 47.0 m |", total)

    def test_no_way_anywhere_and_worlds_not_asked(self):
        none = [{"0.25": {"path": False, "length": None, "blocked": "start"}}]
        self.assertIn("| 0/1 |", flight_eval.table(self.results(none), ["forest"],
                                                   passable=["0.25"]).splitlines()[2])
        self.assertIn("| scanned | 1000 | 2 | profile | 36 | - |", flight_eval.table(
            self.results([None]), ["forest"], passable=["0.25"]).splitlines()[2])


class PassableWorlds(unittest.TestCase):
    """--passable-worlds: a scanned world without a way is flown in the next seed's world that has
    one (past the batch's seeds, per cell of density and heading), for every profile and rate of
    it; worlds with a way and other worlds are left as they are."""

    def test_worlds_without_a_way_are_drawn_again(self):
        args = argparse.Namespace(
            profiles=["designed", "forest"], worlds=["generated", "scanned"], stand="",
            stand_route_list=[], world_densities={"generated": [300], "scanned": [1000]},
            rates=[2.0, 0.0], headings=[0.0, 90.0], first_seed=1, seeds=2, scanned_seeds=None,
            speeds=[], route_length=40.0, area=48.0, passable_worlds=0.25,
            passability_clearances=[0.25], passability_program="unused", launch_arg=[],
            jobs=1)
        runs = flight_eval.plan(args)
        # Seeds 2 (both headings) and 3 have no way, nor seed 4 at heading 90; 5 has.
        closed = {(2, 0.0), (2, 90.0), (3, 0.0), (3, 90.0), (4, 90.0)}

        def way(run, _args):
            a = run["args"]
            if a.get("world") != "scanned":
                return None
            heading = run["cell"][3]
            return {"0.25": {"path": (a["seed"], heading) not in closed, "length": 40.0,
                             "blocked": None}}

        saved = flight_eval.passability
        flight_eval.passability = way
        try:
            new, redrawn = flight_eval.redraw_impassable(runs, args)
        finally:
            flight_eval.passability = saved
        self.assertEqual(len(new), len(runs))
        seeds = {}
        for before, after in zip(runs, new):
            a, b = before["args"], after["args"]
            if a["world"] != "scanned":
                self.assertEqual(after, before)
                continue
            seeds.setdefault((a["seed"], before["cell"][3]), set()).add(b["seed"])
            self.assertIn("_s%d" % b["seed"], after["name"])
            self.assertIn("seed %d," % b["seed"], b["label"])
        self.assertEqual(seeds, {(1, 0.0): {1}, (1, 90.0): {1}, (2, 0.0): {4}, (2, 90.0): {5}})
        self.assertEqual(sorted(s for _, s in redrawn), [4, 5])
        self.assertEqual(args.passability_clearances, [0.25])


if __name__ == "__main__":
    unittest.main()

// A route over the obstacles seen so far: the trunks of recent obstacle messages kept in world
// coordinates, the clutter beside them as occupied cells of a world-frame grid, and a shortest path
// round both on a grid, whose point a few metres ahead gives the histogram an intermediate goal. A
// row of stems across the way to the goal is then passed through its nearest gap or round its end
// instead of being followed up and down. Plain values; the planner owns one (state.h).
#ifndef ARBOLIX_VEER_PLAN_TRUNK_ROUTE_H
#define ARBOLIX_VEER_PLAN_TRUNK_ROUTE_H

#include <ros/time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace arbolix {

// One trunk kept by the route: its centre in world coordinates and its diameter (the means of its
// latest sightings), the time it was last seen and the sightings averaged.
struct RouteTrunk {
  double x;
  double y;
  double diameter;
  ros::Time seen;
  int sightings;
};

// One occupied cell of the clutter grid: the square [i, i + 1) x [j, j + 1) times clutter_cell m in
// world coordinates, and the time it was last seen occupied.
struct ClutterCell {
  std::int32_t i;
  std::int32_t j;
  ros::Time seen;
};

// A point in world coordinates, metres.
struct RoutePoint {
  double x;
  double y;
};

class TrunkRoute {
 public:
  // Metres: a sighting this near a kept trunk's centre is that trunk seen again.
  static constexpr double merge_radius = 0.5;
  // Sightings at most that a kept centre and diameter average over, so that they follow a slow
  // drift and a single wrong fit does not hold a gap closed.
  static constexpr int max_sightings = 20;
  // Trunks kept at most; the one seen longest ago goes first.
  static constexpr std::size_t max_trunks = 4096;
  // Marker namespace of the obstacles kept as clutter cells rather than as trunks.
  static constexpr const char* clutter_namespace = "clutter";
  // Metres: side of a cell of the world-frame clutter grid.
  static constexpr double clutter_cell = 0.1;
  // Metres: a clutter square wider than this is kept as this wide round its centre.
  static constexpr double max_clutter_side = 2.0;
  // Metres: clutter farther from the world origin than this is ignored (its cell index would
  // not fit).
  static constexpr double max_clutter_offset = 1e8;
  // Clutter cells kept at most; those of the oldest sighting go first.
  static constexpr std::size_t max_clutter_cells = 1 << 20;
  // Metres per grid cell of the search.
  static constexpr double cell = 0.2;
  // Metres of grid round the start and the (clipped) goal.
  static constexpr double margin = 6.0;
  // Metres: a goal farther than this from the start is searched for along its bearing this far.
  static constexpr double max_reach = 25.0;
  // Cost factor of a step into a cell closer to a trunk than its clearance: such cells can be
  // crossed (the vehicle may already be inside one, a gap may be a little narrow), but only
  // where the way round is much longer.
  static constexpr double blocked_cost = 20.0;
  // Metres outside a trunk's kept zone over which a step's cost falls from 1 + near_cost to 1.
  static constexpr double band = 0.6;
  static constexpr double near_cost = 2.0;
  // Cost factor of a step on or beside the previous path.
  static constexpr double keep_factor = 0.7;
  // Metres along the grid path within which the farthest point in sight is looked for.
  static constexpr double sight_reach = 10.0;

  // Keeps a trunk sighting at world (x, y) with the given diameter, seen at `now`: merged into
  // the nearest kept trunk within merge_radius (centre and diameter averaged, time refreshed),
  // else added. A sighting with a non-finite value or a negative diameter is ignored.
  void observe(double x, double y, double diameter, ros::Time now);

  // Keeps an axis-aligned square of clutter centred at world (x, y), `side` m wide, seen at
  // `now`: every cell of the clutter grid whose centre lies in the square (the cell holding the
  // centre when none does) is occupied, its time refreshed. Nothing is averaged or merged, so
  // cells seen side by side stay side by side. Ignored with a non-finite value, a negative side
  // or a centre farther than max_clutter_offset from the origin.
  void observeClutter(double x, double y, double side, ros::Time now);

  // Drops every trunk and clutter cell last seen more than max_age seconds before `now`, and
  // every one seen after `now` (the clock went back).
  void expire(ros::Time now, double max_age);

  // The intermediate goal on the way from `from` to `goal`. The shortest grid path between them
  // is searched on 8-connected cells of `cell` m: a step into a cell costs its length times
  // blocked_cost when the cell's centre lies within diameter / 2 + clearance of a kept trunk or
  // within clearance of an occupied clutter cell's square, times 1 + near_cost falling to 1 over
  // the `band` beyond, times 1 farther out. The point
  // `ahead` metres along the path is the intermediate goal, unless a farther path point within
  // sight_reach is in sight over open ground (the straight line to it enters no cell near a
  // trunk but those round `from`): then the point `ahead` metres toward that one (it itself when
  // it is nearer). None when neither a trunk nor clutter is kept, when the goal is not farther
  // than `ahead`, or
  // with a non-finite argument.
  // Steps on or beside the path of the previous call cost keep_factor times as much, so that of
  // two ways of about the same length the one taken before is kept instead of flipping between
  // them from cycle to cycle; the path found is kept for the next call.
  // With `impassable` > 0 a cell whose centre lies nearer than that to a kept bark or clutter
  // square is not entered at all (nearer than the vehicle's own clearance less wall_slack where
  // that is smaller), but for the vehicle's own cell and the cells round the target; there is
  // then no waypoint when those cells shut every way.
  std::optional<RoutePoint> waypoint(RoutePoint from, RoutePoint goal, double clearance,
                                     double ahead, double impassable = -1);

  // Metres from world point p to the nearest kept bark (a trunk's circle) or clutter square, or
  // `within` (at most 5 m) when none is nearer than that. Negative inside a trunk.
  double clearance(RoutePoint p, double within) const;

  // The kept obstacles that can lie within `within` (at most 5 m) of a point within `radius` of
  // `centre`: at(p) is clearance(p, within) for every such p, from this short list instead of
  // every kept trunk and a look-up per cell, for the many points along a leg.
  class NearClearance {
   public:
    double at(RoutePoint p) const;

   private:
    friend class TrunkRoute;
    struct Disc {
      double x, y, radius;
    };
    std::vector<Disc> trunks_;
    std::vector<RoutePoint> cells_;  // centres of the occupied clutter cells
    double within_ = 0;
  };
  NearClearance nearClearance(RoutePoint centre, double radius, double within) const;

  const std::vector<RouteTrunk>& trunks() const { return trunks_; }
  // The occupied clutter cells, keyed by clutterKey(i, j).
  const std::unordered_map<std::uint64_t, ClutterCell>& clutter() const { return clutter_; }
  static std::uint64_t clutterKey(std::int32_t i, std::int32_t j) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) << 32) |
           static_cast<std::uint32_t>(j);
  }
  // The grid path of the latest waypoint() that found one, cell centres in world coordinates.
  const std::vector<RoutePoint>& path() const { return path_; }
  // Keeps the path of the latest waypoint() while it can still be flown: the vehicle at `from`
  // within keep_offset of it, its next `check` metres (from the path point nearest `from`) at
  // least `clearance` from every kept obstacle, and more than `ahead` metres of it left. Then the
  // path is cut to start after that nearest point and true is returned; otherwise nothing
  // changes and false. A route that holds on to its way does not flip between two of about the
  // same length as trunk estimates wander from scan to scan.
  bool keepPath(RoutePoint from, double clearance, double check, double ahead);
  // Metres below the vehicle's own clearance that the cells of a search with `impassable` may lie,
  // where that clearance is below `impassable`.
  static constexpr double wall_slack = 0.02;
  // Metres: the vehicle farther than this from the kept path has left it.
  static constexpr double keep_offset = 0.6;

  // True when neither a trunk nor a clutter cell is kept.
  bool empty() const { return trunks_.empty() && clutter_.empty(); }
  void clear() {
    trunks_.clear();
    trunk_cells_.clear();
    clutter_.clear();
    path_.clear();
  }

 private:
  // The working space of waypoint()'s search, one per thread and kept from call to call (and from
  // route to route), so that a search allocates nothing once a grid as large has been searched.
  struct Scratch;
  static Scratch& scratch();

  // The kept trunk nearest (x, y) within merge_radius, the last of them in trunks_ where several
  // are as near; nullptr when none is.
  RouteTrunk* mergeTarget(double x, double y);
  // trunks_'s indices by cell of merge_radius m, so that a sighting looks at the 3 x 3 cells round
  // it only; empty while it is out of date (rebuilt by the next sighting).
  static std::uint64_t trunkCell(double x, double y);
  void indexTrunk(std::size_t i);

  std::vector<RouteTrunk> trunks_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> trunk_cells_;
  std::unordered_map<std::uint64_t, ClutterCell> clutter_;
  std::vector<RoutePoint> path_;
};

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_TRUNK_ROUTE_H

// world_passability: builds the world of one flight as forest_sim builds it (generated, scanned or
// stand; the same seed, density, clutter, ground and area) and says whether a disc of the
// vehicle's radius plus a clearance can get from the start to the goal through the solid points
// and trunks of the flight slice at all, and how long the shortest such path is. No ROS master.
//
//   world_passability --world scanned --seed 7 --density 500 --start 4,24 --goal 44,24
//                     --area 0,48,0,48 --clearance 0.25,0.1
//
// One line per clearance: "clearance 0.25 m: path 41.3 m (straight line 40.0 m)" or
// "clearance 0.25 m: no path" (with the reason when the start or the goal itself is blocked).
#include <arbolix_sim/forest.h>
#include <arbolix_sim/passability.h>
#include <arbolix_sim/point_grid.h>
#include <arbolix_sim/scanned_world.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace arbolix_sim;

namespace {

// As forest_sim and its configuration lay the worlds.
constexpr double kStandSolidAbove = 0.3;  // m over the local ground: stand points one can hit
constexpr double kTrunkHeight = 18.0;     // m, trunks of generated forests and trunk tables
constexpr double kMinSpacing = 1.2;       // m between trunk centres of a generated forest
constexpr double kMeanDiameter = 0.30;    // m
constexpr double kLidarReach = 45.0;      // m, the lidar's range and the height map's margin

const char* kUsage =
    "usage: world_passability [--world generated|scanned|stand] [--seed N] [--density TREES_HA]\n"
    "  [--start X,Y] [--goal X,Y] [--area XMIN,XMAX,YMIN,YMAX] [--height M] [--radius M]\n"
    "  [--clearance M[,M...]] [--band M] [--cell M] [--ignore trunk,branch,sapling,scan]\n"
    "  (or --name=value; --ignore leaves those solid points out: what blocks the way?)\n"
    "  scanned: [--tree-scans A.pcd,B.pcd] [--saplings N] [--branch-share S] [--max-tilt DEG]\n"
    "           [--slope DEG] [--slope-direction DEG] [--bumps M] [--bump-wavelength M]\n"
    "           [--clutter-clear-radius M]\n"
    "  stand:   [--stand-cloud PLOT.pcd] [--trunk-table TRUNKS.txt] [--pitch X,Y]\n";

// Splits the text at commas and reads each item as a finite number. A count of 0 accepts a list of
// any length from one up, as --clearance uses it; another count must match exactly, so "4,24"
// passes for 2 and "4" throws.
std::vector<double> numbers(const std::string& text, std::size_t count, const std::string& name) {
  std::vector<double> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    // The empty check is needed because strtod stops at once on an empty item, leaving *end at the
    // terminator, and would let "1,,2" pass with a 0 in the middle. Trailing text as in "1.5m"
    // fails on *end, and "nan", "inf" or an overflowing "1e999" fail on isfinite.
    if (item.empty() || *end != '\0' || !std::isfinite(v))
      throw std::invalid_argument("--" + name + ": not a number: '" + item + "'");
    out.push_back(v);
  }
  if (count && out.size() != count)
    throw std::invalid_argument("--" + name + " takes " + std::to_string(count) + " numbers");
  if (out.empty()) throw std::invalid_argument("--" + name + " takes numbers");
  return out;
}

// Unlike numbers, this skips empty items, so an empty text gives an empty list instead of an
// error. The default of --ignore relies on that.
std::vector<std::string> names(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// The world's solid parts and its ground.
struct World {
  std::vector<Trunk> trunks;
  // Stays empty in a generated world, whose obstacles are its trunks alone.
  std::vector<GridPoint> points;
  // Filled in for a scanned world; the other two kinds leave it default-constructed, and main
  // hands it to the grid either way.
  Terrain terrain;
  std::string text;  // what it holds, for the report
};

// The map is taken by non-const reference because operator[] needs it. The keys read here must
// have a default in main, otherwise operator[] would quietly insert an empty value. Bad values
// throw, and main turns that into the usage message.
World buildWorld(std::map<std::string, std::string>& o, const Area& area, double sx, double sy,
                 double gx, double gy) {
  World w;
  const std::string kind = o["world"];
  const int seed = std::stoi(o["seed"]);
  ForestLayout layout;
  // A negative seed wraps round, so -1 becomes 4294967295, while the report shows it as it was
  // typed.
  layout.seed = std::uint32_t(seed);
  layout.density = numbers(o["density"], 1, "density")[0];
  layout.min_spacing = kMinSpacing;
  layout.mean_diameter = kMeanDiameter;
  layout.area = area;
  layout.height = kTrunkHeight;
  // Start and goal are part of the layout, as trees keep their distance from both. The same seed
  // with another --start can therefore give another forest; compare runs with equal end points.
  layout.keep_clear = {{sx, sy}, {gx, gy}};
  std::ostringstream text;
  if (kind == "generated") {
    w.trunks = generateForest(layout);
    text << "generated world, seed " << seed << ", " << layout.density
         << " trees/ha: " << w.trunks.size() << " trunks";
  } else if (kind == "scanned") {
    std::vector<TreeModel> models;
    for (const std::string& path : names(o["tree-scans"]))
      models.push_back(makeTreeModel(readAsciiPcd(path)));
    ClutterSpec c;
    c.saplings = numbers(o["saplings"], 1, "saplings")[0];
    c.branch_share = numbers(o["branch-share"], 1, "branch-share")[0];
    c.max_tilt = numbers(o["max-tilt"], 1, "max-tilt")[0];
    c.clear_radius = numbers(o["clutter-clear-radius"], 1, "clutter-clear-radius")[0];
    TerrainSpec ground;
    ground.slope = numbers(o["slope"], 1, "slope")[0];
    ground.bumps = numbers(o["bumps"], 1, "bumps")[0];
    ground.wavelength = numbers(o["bump-wavelength"], 1, "bump-wavelength")[0];
    // The word "random" has to be caught before numbers sees it, which would throw. In that case
    // the flag asks flightTerrain for the direction.
    const bool draw = o["slope-direction"] == "random";
    if (!draw) ground.direction = numbers(o["slope-direction"], 1, "slope-direction")[0];
    // The ground must exist before the trees, since buildScannedWorld takes it as input.
    w.terrain = flightTerrain(ground, std::uint32_t(seed), area, kLidarReach, draw);
    ScannedWorld world = buildScannedWorld(layout, models, c, w.terrain);
    // Trunks and points are moved out of the local world, so the report below counts them in w;
    // saplings and branches were not moved and are still counted in world.
    w.trunks = std::move(world.trunks);
    w.points = std::move(world.points);
    text << "scanned world, seed " << seed << ", " << layout.density
         << " trees/ha: " << w.trunks.size() << " trunks, " << world.saplings.size()
         << " saplings, " << world.branches.size() << " dead branches, " << w.points.size()
         << " solid points; ground sloping " << ground.slope << " deg toward " << ground.direction
         << " deg";
  } else if (kind == "stand") {
    const std::vector<double> pitch = numbers(o["pitch"], 2, "pitch");
    const TilePitch tiles{pitch[0], pitch[1]};
    std::ifstream in(o["trunk-table"]);
    if (!in) throw std::runtime_error("cannot open trunk table " + o["trunk-table"]);
    // The plot's own trunks are kept beside the tiled ones because completeCutStems below works on
    // the single plot, before tiling.
    const std::vector<Trunk> plot_trunks = readTrunkTable(in, kTrunkHeight);
    w.trunks = tileTrunks(plot_trunks, tiles, area);
    std::vector<Point> plot = readAsciiPcd(o["stand-cloud"]);
    // Works in place and must come before both appends, which take their heights from the levelled
    // plot.
    levelGround(plot);
    appendPoints(w.points, tilePoints(aboveLocalGround(plot, kStandSolidAbove), tiles, area),
                 Solid::scan);
    // The completed bark is tagged as trunk while the scanned points are tagged as scan. In a
    // stand, --ignore scan thus drops the scanned stems too but keeps this bark.
    appendPoints(w.points, tilePoints(completeCutStems(plot, plot_trunks), tiles, area),
                 Solid::trunk);
    text << "real stand " << o["stand-cloud"] << " tiled every " << tiles.x << " m x " << tiles.y
         << " m: " << w.trunks.size() << " trunks, " << w.points.size() << " solid points";
  } else {
    throw std::invalid_argument("--world: generated, scanned or stand, not '" + kind + "'");
  }
  w.text = text.str();
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults double as the list of valid options: the parser below refuses a name that has no
  // entry here, so a new option needs one even if its default is empty.
  std::map<std::string, std::string> o = {
      {"world", "generated"},
      {"seed", "1"},
      {"density", "400"},
      {"start", "1,10"},
      {"goal", "29,10"},
      {"area", "0,30,0,20"},
      {"height", "1.75"},
      {"radius", "0.35"},
      {"clearance", "0.25"},
      {"band", "0.3"},
      {"cell", "0.1"},
      {"tree-scans", ARBOLIX_SIM_DATA "/pine.pcd," ARBOLIX_SIM_DATA "/spruce.pcd"},
      {"saplings", "1000"},
      {"branch-share", "0.3"},
      {"max-tilt", "8"},
      {"slope", "3"},
      {"slope-direction", "random"},
      {"bumps", "0.2"},
      {"bump-wavelength", "10"},
      {"clutter-clear-radius", "1.0"},
      {"stand-cloud", ARBOLIX_SIM_DATA "/pine_plot.pcd"},
      {"trunk-table", ARBOLIX_SIM_CONFIG "/pine_plot_trunks.txt"},
      {"pitch", "11.9,10.5"},
      {"ignore", ""},
  };
  try {
    for (int k = 1; k < argc; ++k) {
      const std::string arg = argv[k];
      if (arg == "-h" || arg == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
      }
      // --name value or --name=value.
      const std::size_t eq = arg.find('=');
      // For "--seed=7" the sign is at 6, so 4 characters from position 2 give "seed". Without a
      // sign, npos as the length takes the rest of the argument.
      const std::string name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
      // The last condition keeps ++k below from running past the final argument.
      if (arg.rfind("--", 0) != 0 || !o.count(name) || (eq == std::string::npos && k + 1 >= argc))
        throw std::invalid_argument("unknown option or missing value: " + arg);
      // The next argument is taken whatever it starts with, so "--start -4,2" works. A repeated
      // option overwrites the earlier value.
      o[name] = eq == std::string::npos ? argv[++k] : arg.substr(eq + 1);
    }
    const std::vector<double> a = numbers(o["area"], 4, "area");
    const Area area{a[0], a[1], a[2], a[3]};
    const std::vector<double> s = numbers(o["start"], 2, "start");
    const std::vector<double> g = numbers(o["goal"], 2, "goal");
    PassageQuery query;
    query.height = numbers(o["height"], 1, "height")[0];
    query.radius = numbers(o["radius"], 1, "radius")[0];
    query.band = numbers(o["band"], 1, "band")[0];
    query.cell = numbers(o["cell"], 1, "cell")[0];
    const std::vector<double> clearances = numbers(o["clearance"], 0, "clearance");

    // Built once, so that the clearances are compared in the same world.
    World world = buildWorld(o, area, s[0], s[1], g[0], g[1]);
    std::printf("%s\n", world.text.c_str());
    const std::vector<std::string> ignore = names(o["ignore"]);
    for (const std::string& kind : ignore) {
      const auto is = [&](const GridPoint& p) {
        return kind == (p.kind == Solid::scan ? "scan" : solidName(p.kind));
      };
      if (kind != "trunk" && kind != "branch" && kind != "sapling" && kind != "scan")
        throw std::invalid_argument("--ignore: trunk, branch, sapling or scan, not '" + kind + "'");
      // This thins out the solid points but not world.trunks, which blockTrunks still enters below
      // even after --ignore trunk.
      world.points.erase(std::remove_if(world.points.begin(), world.points.end(), is),
                         world.points.end());
    }
    if (!ignore.empty())
      std::printf("without the %s points: %zu solid points\n", o["ignore"].c_str(),
                  world.points.size());
    const double straight = std::hypot(g[0] - s[0], g[1] - s[1]);
    for (const double clearance : clearances) {
      query.clearance = clearance;
      // A fresh grid per clearance, because the cells blocked depend on the disc: with the
      // defaults its radius is 0.35 + 0.25 = 0.60 m, and cells blocked for a wider disc must not
      // carry over to a narrower one.
      PassageGrid grid(area, world.terrain, query);
      grid.blockPoints(world.points);
      grid.blockTrunks(world.trunks);
      const Passage p = grid.search(s[0], s[1], g[0], g[1]);
      std::printf("clearance %.2f m: ", clearance);
      if (p.found)
        std::printf("path %.1f m (straight line %.1f m)", p.length, straight);
      else if (!p.start_free || !p.goal_free)
        std::printf("no path (the %s blocked)", !p.start_free && !p.goal_free ? "start and goal are"
                                                : !p.start_free               ? "start is"
                                                                              : "goal is");
      else
        std::printf("no path");
      // Completes the line begun above. With the default height 1.75 and band 0.3 the slice reads
      // 1.45-2.05 m.
      std::printf(
          "; disc %.2f m, slice %.2f-%.2f m above the ground, %.2f m cells, %.1f %% "
          "blocked\n",
          query.radius + clearance, query.height - query.band, query.height + query.band,
          query.cell, 100.0 * double(p.blocked) / double(p.cells));
    }
  } catch (const std::exception& e) {
    // Lines already printed for earlier clearances stay on stdout; the error goes to stderr.
    std::fprintf(stderr, "world_passability: %s\n%s", e.what(), kUsage);
    return 2;
  }
  // "No path" is a valid answer and also ends with 0, so a script has to read the printed lines; 2
  // stands for bad input or a failed build.
  return 0;
}

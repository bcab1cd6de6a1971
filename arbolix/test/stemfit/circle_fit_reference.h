// The reference of circle_fit_differential_test: the trunk circle fit as it was before it was made
// faster.
#ifndef ARBOLIX_TEST_STEMFIT_CIRCLE_FIT_REFERENCE_H
#define ARBOLIX_TEST_STEMFIT_CIRCLE_FIT_REFERENCE_H

#include <arbolix/trunk_circle.h>

namespace circle_fit_reference {

// fitTrunkCircle as it was.
arbolix::CircleFit referenceFitTrunkCircle(const pcl::PointCloud<pcl::PointXYZ>& points,
                                           const arbolix::CircleFitSettings& settings);

}  // namespace circle_fit_reference

#endif  // ARBOLIX_TEST_STEMFIT_CIRCLE_FIT_REFERENCE_H

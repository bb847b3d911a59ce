// Values of the process-wide records and the generator before anything sets them.
#include <gtest/gtest.h>

#include "common/sim/drops.h"

TEST(ValuesAtLoad, SettingsVesselAndGenerator) {
    EXPECT_EQ(dropSettings.bounce, 0.75f);
    EXPECT_EQ(dropSettings.slide, 0.25f);
    EXPECT_EQ(dropSettings.keepSpeed, 0.95f);
    EXPECT_EQ(dropSettings.fillSpeed, 0.001f);
    EXPECT_EQ(dropSettings.emissionRate, 0.0f);
    EXPECT_EQ(dropSettings.maxDrops, 0);
    EXPECT_EQ(dropSettings.timeScale, 0.0f);
    EXPECT_EQ(dropSettings.baseRadius, 0.0f);
    EXPECT_EQ(dropSettings.direction.x, 0.0f);

    EXPECT_EQ(volumeCylinder.radius, 5.0f);
    EXPECT_EQ(volumeCylinder.radiusSq, 25.0f);
    EXPECT_EQ(volumeCylinder.rimHeight, 3.0f);
    EXPECT_EQ(volumeCylinder.centerX, 0.0f);
    EXPECT_EQ(volumeCylinder.centerY, 0.0f);
    EXPECT_EQ(volumeCylinder.floorZ, 0.0f);

    // State 1 at load: the rule's well-known opening from seed 1.
    const int32_t expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
    for (int32_t value : expected) EXPECT_EQ(nextRandom(), value);
}

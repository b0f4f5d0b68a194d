#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
TEST(Smoke, Builds) { EXPECT_EQ(nlohmann::json::parse("1").get<int>(), 1); }

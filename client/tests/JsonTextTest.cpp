#include "app/JsonText.h"

#include <gtest/gtest.h>

TEST(JsonText, Placeholder) { EXPECT_EQ(JsonText::fast(Json::Value()), "null\n"); }

#include "tagstore/TagStore.h"

#include <gtest/gtest.h>

using Poco::Dynamic::Var;

TEST(Registry, AddLookupAndDuplicates)
{
    removeAllVariable();
    AbstractVariable* first = CreateVariable(1, 6, 2, "5");
    ASSERT_TRUE(addVariable(first, "Level"));
    AbstractVariable* second = CreateVariable(1, 6, 2, "9");
    EXPECT_FALSE(addVariable(second, "Level"));
    delete second;
    EXPECT_EQ(getVariablePoint("Level"), first);
    EXPECT_EQ(getVariablePoint("level"), nullptr);
    EXPECT_EQ(CreateVariable(2, 6, 2, "1"), nullptr);
    removeAllVariable();
}

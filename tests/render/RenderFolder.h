#pragma once

#include "TempFolder.h"

#include <gtest/gtest.h>

namespace rendertest
{

/** A fresh folder per test, named from `prefix`, removed afterwards. */
class RenderFolder : public testing::Test
{
protected:
    explicit RenderFolder (const char* folderPrefix) : prefix (folderPrefix) {}

    void SetUp() override
    {
        dir = testsupport::makeTempFolder (prefix);
        ASSERT_TRUE (dir.isDirectory());
    }

    void TearDown() override { dir.deleteRecursively(); }

    juce::File dir;

private:
    const char* prefix;
};

} // namespace rendertest

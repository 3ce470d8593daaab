// Test fixture: a suite with a template directory of its own, templates
// written into it, and the engine's template cache emptied at its end.
#ifndef ZATWEB_TESTS_ZPAGE_TEMPLATE_DIR_TEST_H
#define ZATWEB_TESTS_ZPAGE_TEMPLATE_DIR_TEST_H

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"
#include "zpage/zpage.h"

class TemplateDirTest : public ::testing::Test {
protected:
    inline static std::unique_ptr<TempDir> tmp;
    inline static std::string dir;

    static void SetUpTestSuite() {
        tmp.reset(new TempDir("zpage_templates"));
        dir = tmp->path();
        ASSERT_FALSE(dir.empty());
    }
    static void TearDownTestSuite() {
        zPageTemplateCache(0);
        tmp.reset();
    }
    // Writes text as name in the directory; its path.
    static std::string write(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        if (!f) return path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
};

#endif

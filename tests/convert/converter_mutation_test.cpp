// Damaged definitions through the whole conversion: the converter either
// refuses them or writes a template the engine compiles without errors and
// a field table that loads with the converter's own field lengths.
#include <gtest/gtest.h>

#include <random>

#include "ZwMCSConverter.h"
#include "ZwResult.h"
#include "tests/convert/convert_support.h"

using namespace convtest;

TEST(ConverterMutation, DamagedDefinitionsConvertCleanlyOrNotAtAll) {
    TempDir dir;
    CZwMCSConverter conv;
    conv.SetOutputDirectory(dir.path);
    std::mt19937 rng(20261216);
    int converted = 0, refused = 0;
    for (const char* name : {"menu01", "custent", "custres", "layout", "colours", "sfsind"}) {
        const t3z::Bytes original = Fixture(name);
        for (int round = 0; round < 60; ++round) {
            t3z::Bytes b = original;
            // A few bytes changed after the header's name (the records and
            // their counts), sometimes a text byte made hostile.
            int changes = 1 + (int)(rng() % 4);
            for (int k = 0; k < changes; ++k) {
                size_t at = 28 + rng() % (b.size() - 28);
                static const uint8_t hostile[] = {'<', '>', '&', '\\', '{', '"', 0x01, 0x7F, 0xFF, 0x00};
                b[at] = rng() % 3 ? (uint8_t)rng() : hostile[rng() % sizeof hostile];
            }
            CBuffer buf = ToBuffer(b);
            int result;
            try {
                result = conv.Convert(buf);
            } catch (int) {
                ++refused;
                continue;
            }
            std::string what = std::string(name) + " round " + std::to_string(round);
            ASSERT_EQ(result, 0) << what;
            ++converted;
            std::string stem = dir / CZwMCSConverter::GetFormatFileName(conv.GetFormat()->GetFormatName(), "");
            EngineTemplate t(FileText(stem + ".htx"));
            EXPECT_EQ(t.ft->errorCount, 0) << what << "\n" << t.messages;
            std::string expected = ExpectedEntries(*conv.GetFormat());
            if (!expected.empty()) {
                EXPECT_EQ(t.LoadFieldTable(stem + ".t3i"), expected) << what;
            }
        }
    }
    EXPECT_GT(converted, 0);
    EXPECT_GT(refused, 0);
}

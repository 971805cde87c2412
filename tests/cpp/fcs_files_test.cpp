// Saved FCS calculations (JSON text, names, reader) and the export files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "experiments/fcs/calculation_json.hpp"
#include "experiments/fcs/export_data.hpp"
#include "experiments/fcs/saved_calculation.hpp"
#include "support/saved_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::fcs {
namespace {

namespace fs = std::filesystem;
using testing::put_env;
using testing::read_file;
using testing::SavedEnv;
using testing::TempDir;
using testing::write_file;

// Builds a calculation that sets every field once; calculation_json of it must equal SAMPLE_TEXT
// byte for byte. Its G values 1.5 and -0.25 are exact in binary, so a round trip can compare with
// ==.
FcsCalculationData sample() {
    FcsCalculationData c;
    c.intensities_length = 5;
    c.correlations = {{0, 1}};
    c.num_acquisitions = 1;
    c.enabled_channels = {0, 1};
    c.bin_width = 10;
    c.acquisition_time = 50;
    c.notes = "n";
    c.channel_names = {{0, "a"}};
    c.export_fcs = false;
    c.export_intensity_tracing = true;
    c.lag_index = {0, 10};
    c.g2_correlations = {{0, 1, {{1.5, -0.25}}}};
    c.use_fft_correlation = false;
    return c;
}

// The exact text the writer must give for sample(): no spaces, keys in this order, and the channel
// number 0 written as the string key "0".
const std::string SAMPLE_TEXT =
    R"({"intensities_length":5,"correlations":[[0,1]],"num_acquisitions":1,"enabled_channels":[0,1],)"
    R"("bin_width":10,"acquisition_time":50,"notes":"n","channel_names":{"0":"a"},"export_fcs":false,)"
    R"("export_intensity_tracing":true,"lag_index":[0,10],"g2_correlations":[[[0,1],[[1.5,-0.25]]]],)"
    R"("use_fft_correlation":false})";

// The 13 values of SAMPLE_TEXT in table order, as an array.
const std::string SAMPLE_ARRAY =
    R"([5,[[0,1]],1,[0,1],10,50,"n",{"0":"a"},false,true,[0,10],[[[0,1],[[1.5,-0.25]]]],false])";

// Only the first occurrence is replaced, so each case relies on where its piece first appears. For
// example, replaced(t, ",", " ,\r\n ") changes only the comma after the 5, and "[[0,1]]" hits the
// correlations list, not the start of the G entry "[[[0,1],".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// The writer must give SAMPLE_TEXT exactly, and the reader must rebuild a value equal to sample()
// under operator==.
TEST(CalculationJson, WritesCompactKeysInOrderAndReadsBack) {
    EXPECT_EQ(calculation_json(sample()), SAMPLE_TEXT);
    auto back = parse_calculation(SAMPLE_TEXT);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, sample());
}

// NaN and both infinities become null. Doubles use their shortest round-trip digits (1/6 gives
// 0.16666666666666666). Whole values keep ".0" ("2.0", "-0.0"). 1e-10, 1.5e16 and 1e-7 take
// exponent form while 0.0001 stays plain.
TEST(CalculationJson, NumberAndStringForms) {
    FcsCalculationData c = sample();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    c.g2_correlations = {{3, 256, {{2.0, 1.0 / 6.0, 1e-10, -0.0, 1.5e16, 1e-7, 0.0001, nan, inf, -inf}}}};
    c.lag_index = {-3, 0, 60000000};
    c.notes = "say \"hi\"\\\n\t\x01";
    // The largest 32-bit channel number is written as the decimal string key "4294967295".
    c.channel_names = {{4294967295u, "\xC3\xA9"}};
    const std::string text = calculation_json(c);
    EXPECT_NE(text.find(R"("g2_correlations":[[[3,256],[[2.0,0.16666666666666666,1e-10,-0.0,1.5e16,1e-7,0.0001,null,null,null]]]])"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("lag_index":[-3,0,60000000])"), std::string::npos);
    EXPECT_NE(text.find(R"("notes":"say \"hi\"\\\n\t\u0001")"), std::string::npos);
    EXPECT_NE(text.find("\"channel_names\":{\"4294967295\":\"\xC3\xA9\"}"), std::string::npos);
}

// A text, and either the calculation it gives (checked by a predicate) or the
// failure: its words and the place, given as the piece of text the reader
// stops right after (line 1).
struct ReadCase {
    // Passed to SCOPED_TRACE, so a failing assertion names its case.
    const char* name;
    std::string text;
    std::string failure;  // empty: must load
    // The expected column is the end of the first occurrence of this piece in text. For "empty
    // text" the piece is "", which find places at 0, giving column 0.
    std::string stops_after;
};

std::vector<ReadCase> read_cases() {
    // Every case is SAMPLE_TEXT or SAMPLE_ARRAY with pieces swapped. In "cut short", the first 40
    // bytes run through `{"intensities_length":5,"correlations":[`: 1 + 20 + 1 + 1 + 1 + 14 + 1 +
    // 1 = 40. The text therefore ends inside the correlations list, hence "EOF while parsing a
    // list" at column 40. A number beyond 64 bits is read as floating point. "-0" fails as an i64
    // lag because it is a float.
    const std::string& t = SAMPLE_TEXT;
    return {
        {"keys in another order, unknown keys skipped",
         replaced(replaced(t, ",\"use_fft_correlation\":false", ""), "{\"intensities_length\"",
                  R"({"use_fft_correlation":false,"extra":{"deep":[1,-2.5e-3,true,null,"x\"y",{}]},"intensities_length")"),
         "", ""},
        {"array of the thirteen values", SAMPLE_ARRAY, "", ""},
        {"white space around and inside", " \n\t" + replaced(t, ",", " ,\r\n ") + " \n", "", ""},
        {"G values as integers", replaced(t, "[[1.5,-0.25]]", "[[2,-3]]"), "", ""},
        {"missing notes", replaced(t, R"("notes":"n",)", ""), "missing field `notes`", "false}"},
        {"first missing field in table order",
         replaced(replaced(t, R"("notes":"n",)", ""), R"("bin_width":10,)", ""), "missing field `bin_width`",
         "false}"},
        {"duplicate field", replaced(t, R"("bin_width":10,)", R"("bin_width":10,"bin_width":10,)"),
         "duplicate field `bin_width`", R"("bin_width":10,"bin_width")"},
        {"twelve values in an array", replaced(SAMPLE_ARRAY, ",false]", "]"),
         "invalid length 12, expected struct FcsCalculationData with 13 elements", "]]]]]"},
        {"fourteen values in an array", replaced(SAMPLE_ARRAY, ",false]", ",false,7]"), "trailing characters",
         ",false,7"},
        {"trailing characters", t + " x", "trailing characters", t + " x"},
        {"not an object", "5", "invalid type: integer `5`, expected struct FcsCalculationData", "5"},
        {"empty text", "", "EOF while parsing a value", ""},
        {"cut short", t.substr(0, 40), "EOF while parsing a list", t.substr(0, 40)},
        {"bin_width above 32 bits", replaced(t, "\"bin_width\":10", "\"bin_width\":4294967296"),
         "invalid value: integer `4294967296`, expected u32", "4294967296"},
        {"negative bin_width", replaced(t, "\"bin_width\":10", "\"bin_width\":-1"),
         "invalid value: integer `-1`, expected u32", "\"bin_width\":-1"},
        {"fraction for an integer", replaced(t, "\"bin_width\":10", "\"bin_width\":1.5"),
         "invalid type: floating point `1.5`, expected u32", "1.5"},
        {"exponent form for an integer", replaced(t, "\"bin_width\":10", "\"bin_width\":1e1"),
         "invalid type: floating point `10.0`, expected u32", "1e1"},
        {"small fraction for an integer", replaced(t, "\"bin_width\":10", "\"bin_width\":1.25e-7"),
         "invalid type: floating point `0.000000125`, expected u32", "1.25e-7"},
        {"string for an integer", replaced(t, "\"bin_width\":10", "\"bin_width\":\"10\""),
         "invalid type: string \"10\", expected u32", "\"bin_width\":\"10\""},
        {"integer beyond 64 bits",
         replaced(t, "\"intensities_length\":5", "\"intensities_length\":18446744073709551616"),
         "invalid type: floating point `18446744073709552000.0`, expected u64", "18446744073709551616"},
        {"lag beyond the signed range", replaced(t, "[0,10]", "[0,9223372036854775808]"),
         "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
        {"negative zero lag is a float", replaced(t, "[0,10]", "[-0,10]"),
         "invalid type: floating point `-0.0`, expected i64", "[-0"},
        {"number for the notes", replaced(t, R"("notes":"n")", R"("notes":5)"),
         "invalid type: integer `5`, expected a string", R"("notes":5)"},
        {"integer for a bool", replaced(t, "\"export_fcs\":false", "\"export_fcs\":0"),
         "invalid type: integer `0`, expected a boolean", "\"export_fcs\":0"},
        {"null for a bool", replaced(t, "\"export_fcs\":false", "\"export_fcs\":null"),
         "invalid type: null, expected a boolean", "\"export_fcs\":null"},
        {"null G value", replaced(t, "[[1.5,-0.25]]", "[[1.5,null]]"), "invalid type: null, expected f64",
         "1.5,null"},
        {"three channels in a pair", replaced(t, "[[0,1]]", "[[0,1,2]]"), "trailing characters", "[[0,1,2"},
        {"one channel in a pair", replaced(t, "[[0,1]]", "[[0]]"), "invalid length 1, expected a tuple of size 2",
         "[[0]"},
        {"object for a pair", replaced(t, "[[0,1]]", R"([{"a":1}])"),
         "invalid type: map, expected a tuple of size 2", "\"correlations\":["},
        {"G entry without its vectors", replaced(t, "[[[0,1],[[1.5,-0.25]]]]", "[[[0,1]]]"),
         "invalid length 1, expected a tuple of size 2", "[[[0,1]]"},
        {"channel name key not a number", replaced(t, R"({"0":"a"})", R"({"x":"a"})"),
         "invalid type: string \"x\", expected u32", R"({"x")"},
        {"channel name key above 32 bits", replaced(t, R"({"0":"a"})", R"({"4294967296":"a"})"),
         "invalid type: string \"4294967296\", expected u32", R"({"4294967296")"},
        {"channel name not a string", replaced(t, R"({"0":"a"})", R"({"0":1})"),
         "invalid type: integer `1`, expected a string", R"({"0":1)"},
        {"bad value under an unknown key", replaced(t, "{\"intensities_length\"", "{\"x\":[1,}],\"intensities_length\""),
         "expected value", "{\"x\":[1,}"},
        {"control character in a string", replaced(t, R"("notes":"n")", "\"notes\":\"a\x01\""),
         "control character (\\u0000-\\u001F) found while parsing a string", "\"notes\":\"a\x01"},
        {"lone surrogate", replaced(t, R"("notes":"n")", R"("notes":"\udc00")"),
         "lone leading surrogate in hex escape", R"("notes":"\udc00)"},
        {"leading zero", replaced(t, "\"bin_width\":10", "\"bin_width\":010"), "invalid number", "\"bin_width\":01"},
        {"number out of range", replaced(t, "[[1.5,-0.25]]", "[[1e400]]"), "number out of range", "1e400"},
        {"trailing comma", replaced(t, "[0,10]", "[0,10,]"), "trailing comma", "[0,10,]"},
    };
}

// Accepted cases differ in key order, white space and G values, so this checks only fields they
// all share rather than comparing with sample().
TEST(CalculationJson, ReaderAcceptsAndRefuses) {
    for (const ReadCase& c : read_cases()) {
        SCOPED_TRACE(c.name);
        auto got = parse_calculation(c.text);
        // An empty failure means the text must load; otherwise the message and its place must both
        // match.
        if (c.failure.empty()) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got->bin_width, 10u);
            EXPECT_EQ(got->notes, "n");
            EXPECT_EQ(got->channel_names, (std::unordered_map<std::uint32_t, std::string>{{0, "a"}}));
            EXPECT_EQ(got->lag_index, (std::vector<std::int64_t>{0, 10}));
            ASSERT_EQ(got->g2_correlations.size(), 1u);
            continue;
        }
        ASSERT_FALSE(got.ok());
        // For "missing notes" the piece "false}" occurs only at the very end, so the place
        // reported is the last byte of the text.
        const auto at = c.text.find(c.stops_after);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(got.error(), c.failure + " at line 1 column " + std::to_string(at + c.stops_after.size()));
    }
}

TEST(CalculationJson, PlacesCountLinesAndTheirBytes) {
    auto got = parse_calculation("{\n  \"intensities_length\": 5,\n  \"bin_width\": 4294967296\n}");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "invalid value: integer `4294967296`, expected u32 at line 3 column 25");
}

TEST(CalculationJson, ReaderValuesAndKeyForms) {
    std::string text = replaced(SAMPLE_TEXT, R"({"0":"a"})", R"({"+1":"x","01":"y","7":"\u00e9\ud83d\ude00\n"})");
    text = replaced(text, "[[1.5,-0.25]]", "[[2,-3,1e-7,-0]]");
    text = replaced(text, "[0,10]", "[-9223372036854775808,9223372036854775807]");
    auto got = parse_calculation(text);
    ASSERT_TRUE(got.ok()) << got.error();
    // A later key of the same number replaces an earlier one.
    EXPECT_EQ(got->channel_names,
              (std::unordered_map<std::uint32_t, std::string>{{1, "y"}, {7, "\xC3\xA9\xF0\x9F\x98\x80\n"}}));
    ASSERT_EQ(got->g2_correlations[0].g2.size(), 1u);
    const auto& g = got->g2_correlations[0].g2[0];
    EXPECT_EQ(g, (std::vector<double>{2.0, -3.0, 1e-7, 0.0}));
    // The -0 G value keeps its sign as -0.0, unlike a -0 lag, which the reader refuses.
    EXPECT_TRUE(std::signbit(g[3]));
    // Both ends of the signed 64-bit range load as lags.
    EXPECT_EQ(got->lag_index,
              (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}));
}

// 100000 nested brackets under an unknown key must be skipped, with no nesting limit refusing
// them, and the rest must load as sample().
TEST(CalculationJson, DeepValueUnderAnUnknownKeyIsSkipped) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto got = parse_calculation(replaced(SAMPLE_TEXT, "{\"intensities_length\"", "{\"deep\":" + deep + ",\"intensities_length\""));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, sample());
}

// Points HOME at a fresh temporary folder, so saves and exports land under <home>/.veskara/data.
class SavedCalculation : public ::testing::Test {
protected:
    // Runs before each test body, after both members below are built.
    void SetUp() override { put_env("HOME", home.string()); }
    fs::path data() const { return home.path() / ".veskara" / "data"; }
    // Lists the data folder; std::filesystem::directory_iterator throws if the folder does not
    // exist yet.
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(data())) out.push_back(e.path());
        return out;
    }

    // Declared before home, so it is built first and destroyed last; HOME is restored only after
    // the temporary folder goes.
    SavedEnv env{"HOME"};
    TempDir home{"vesk-fcs-home"};
};

// Saving the same data twice must give two different names, each holding the writer's exact text
// and loading back equal.
TEST_F(SavedCalculation, SavesUnderANewNameAndLoadsBack) {
    FcsCalculationData c = sample();
    c.channel_names = {{0, "a"}, {5, "b"}, {10, "c"}};
    auto first = save_fcs_calculation(c);
    auto second = save_fcs_calculation(c);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(*first, *second);
    // Nothing else in the folder: no temporary file is left.
    EXPECT_EQ(files().size(), 2u);
    // A 36-character identifier of lower-case hex groups 8-4-4-4-12, then a date and time with
    // dashes.
    const std::regex name(
        "fcs_calc_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_"
        "[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\\.json");
    for (const auto& path : {*first, *second}) {
        const std::string file = fs::path(path).filename().string();
        EXPECT_TRUE(std::regex_match(file, name)) << file;
        // 9 ("fcs_calc_") + 36 + 1 ("_") + 19 (date and time) + 5 (".json") = 70.
        EXPECT_EQ(file.size(), 70u);
        EXPECT_EQ(fs::path(path).parent_path(), data());
        EXPECT_EQ(read_file(path), calculation_json(c));
        auto loaded = load_fcs_calculation(path);
        ASSERT_TRUE(loaded.ok()) << loaded.error().text;
        EXPECT_EQ(*loaded, c);
    }
}

// Checks that the identifier has dashes at 8, 13, 18 and 23, only lower-case hex elsewhere, and
// that 1000 draws are all different.
TEST_F(SavedCalculation, IdentifiersAreRandomLowerCaseHex) {
    std::set<std::string> seen;
    for (int k = 0; k < 1000; ++k) {
        const std::string id = calculation_identifier();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(SavedCalculation, LoadFailures) {
    fs::create_directories(data());
    FcsCalculationData with_nan = sample();
    // The writer turns NaN into null, so this calculation saves but fails to load, with a Json
    // error.
    with_nan.g2_correlations[0].g2[0][1] = std::numeric_limits<double>::quiet_NaN();
    auto saved = save_fcs_calculation(with_nan);
    ASSERT_TRUE(saved.ok());
    // The byte E9 on its own is not valid UTF-8, so reading fails as Io rather than Json.
    write_file(data() / "latin1.json", "{\"notes\":\"caf\xE9\"}");
    fs::create_directory(data() / "fcs_calc_folder");
    // Opening a FIFO for reading would wait for a writer for ever.
    ASSERT_EQ(::mkfifo((data() / "fcs_calc_fifo").c_str(), 0600), 0);
    // As large as the machine's memory (a sparse file): reading it whole would end the process.
    write_file(data() / "fcs_calc_huge", "");
    // Physical pages times page size gives the machine's memory size; the file must be refused by
    // its size before any read.
    fs::resize_file(data() / "fcs_calc_huge", static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                                  static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));

    struct Case {
        std::string path;
        FcsError::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {*saved, FcsError::Kind::Json, "invalid type: null, expected f64 at line 1 column "},
        {(data() / "latin1.json").string(), FcsError::Kind::Io, "stream did not contain valid UTF-8"},
        {(data() / "missing.json").string(), FcsError::Kind::NotFound,
         "Cannot open " + (data() / "missing.json").string() + ": No such file or directory"},
        {(data() / "fcs_calc_folder").string(), FcsError::Kind::Io,
         "Cannot read " + (data() / "fcs_calc_folder").string() + ": Is a directory"},
        {(data() / "fcs_calc_fifo").string(), FcsError::Kind::Io,
         "Not a regular file: " + (data() / "fcs_calc_fifo").string()},
        {(data() / "fcs_calc_huge").string(), FcsError::Kind::Invalid,
         (data() / "fcs_calc_huge").string() + " is too large to be a calculation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = load_fcs_calculation(c.path);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, c.kind);
        // Only a prefix is compared, because the NaN case's column and any system text that may
        // follow vary.
        EXPECT_EQ(got.error().text.substr(0, c.text.size()), c.text);
    }
}

// ---- export

FcsCalculationData averaged_example() {
    // Channel names not in number order and two pairs: (0, 1) holds a mean and two acquisitions,
    // (2, 5) a mean and one. The -0.0 and 1e-10 values test table formatting.
    FcsCalculationData c = sample();
    c.notes = "say \"hi\"\nbye";
    c.channel_names = {{0, "zero"}, {10, "ten"}, {2, "two"}};
    c.lag_index = {0, 1};
    c.g2_correlations = {
        {0, 1, {{2.0, 0.1}, {1.0, -0.0}, {3.0, 1e-10}}},  // mean and two acquisitions
        {2, 5, {{-0.25, 0.5}, {-0.25, 0.5}}},             // mean and one acquisition
    };
    return c;
}

TEST(FcsExport, Fcs1File) {
    // Keys sorted alphabetically, with channel keys sorted as strings, so "10" comes before "2".
    const std::string settings =
        R"({"acquisition_time":50,"bin_width":10,"channel_names":{"0":"zero","10":"ten","2":"two"},)"
        R"("correlations":[[0,1]],"enabled_channels":[0,1],"notes":"say \"hi\"\nbye","num_acquisitions":1})";
    const std::string data =
        R"({"g2_correlations":[[[0,1],[[2.0,0.1],[1.0,-0.0],[3.0,1e-10]]],[[2,5],[[-0.25,0.5],[-0.25,0.5]]]],)"
        R"("lag_index":[0,1]})";
    // Four bytes, lowest first: 300 gives 2C 01 00 00.
    auto le32 = [](std::size_t n) {
        return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                           static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    };
    // The file is the text "FCS1", then the settings JSON prefixed by its length, then the data
    // JSON prefixed by its length.
    EXPECT_EQ(fcs1_file(averaged_example()), "FCS1" + le32(settings.size()) + settings + le32(data.size()) + data);

    FcsCalculationData empty = averaged_example();
    empty.g2_correlations.clear();
    const std::string file = fcs1_file(empty);
    // The 40 bytes are the whole data JSON for no pairs: an empty g2_correlations list and the
    // lags.
    EXPECT_EQ(file.substr(file.size() - 40), R"({"g2_correlations":[],"lag_index":[0,1]})");
}

// Fixed 15 decimals: -0.0 loses its sign, but -1e-20 keeps "-" before zeros; 2/3 rounds up its
// last digit, and 1e20 is printed in full.
TEST(FcsExport, TableNumbers) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.000000000000000"},
        {-0.0, "0.000000000000000"},
        {0.1, "0.100000000000000"},
        {1e-10, "0.000000000100000"},
        {-0.25, "-0.250000000000000"},
        {-1e-20, "-0.000000000000000"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {1e20, "100000000000000000000.000000000000000"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(table_number(value), text) << value;
}

// Pads on the right with spaces to width, and leaves a longer text whole.
std::string cell(const std::string& text, std::size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}

// Channels are numbered from 1 (index plus one). A pair with two or more acquisitions gets a Mean
// column and one column per acquisition; a pair with only one gets a single column from its first
// vector, the mean. -0.0 shows as 0.000000000000000.
TEST(FcsExport, Table) {
    const std::string expected =
        cell("Tau", 10) + cell("Ch1 - Ch2 (Mean)", 25) + cell("Ch1 - Ch2 (G(t) 1)", 25) +
        cell("Ch1 - Ch2 (G(t) 2)", 25) + cell("Ch3 - Ch6", 25) + "\n" +  //
        cell("0", 10) + cell("2.000000000000000", 25) + cell("1.000000000000000", 25) +
        cell("3.000000000000000", 25) + cell("-0.250000000000000", 25) + "\n" +  //
        cell("1", 10) + cell("0.100000000000000", 25) + cell("0.000000000000000", 25) +
        cell("0.000000000100000", 25) + cell("0.500000000000000", 25) + "\n";
    EXPECT_EQ(fcs_table(averaged_example()), expected);

    FcsCalculationData empty = averaged_example();
    empty.g2_correlations.clear();
    // With no pairs only the Tau column remains, still one row per lag.
    EXPECT_EQ(fcs_table(empty), cell("Tau", 10) + "\n" + cell("0", 10) + "\n" + cell("1", 10) + "\n");

    // A text longer than its cell is written whole.
    FcsCalculationData wide = averaged_example();
    // 18446744073709551614 + 1 and 3 + 1 name the columns. The 11-digit lag and the 37-character
    // value both overflow their cells, so the row runs them together.
    wide.g2_correlations = {{18446744073709551614u, 3, {{1e20}, {1e20}}}};
    wide.lag_index = {60000000000};
    EXPECT_EQ(fcs_table(wide), "Tau       Ch18446744073709551615 - Ch4\n60000000000100000000000000000000.000000000000000\n");
    // The largest channel number plus one does not wrap to 0.
    wide.g2_correlations[0].intensity1_index = 18446744073709551615u;
    // 39 = 10 ("Tau" padded) + 28 ("Ch18446744073709551616 - Ch4") + the newline.
    EXPECT_EQ(fcs_table(wide).substr(0, 39), "Tau       Ch18446744073709551616 - Ch4\n");
}

// Each export writes a .bin holding fcs1_file and a .txt holding fcs_table; two calls, even within
// one second, must still give four separate files.
TEST_F(SavedCalculation, ExportWritesBothFilesUnderNewNames) {
    const FcsCalculationData c = averaged_example();
    ASSERT_TRUE(export_fcs_data(c).ok());
    ASSERT_TRUE(export_fcs_data(c).ok());  // within the same second, most likely
    std::vector<std::string> bins, txts;
    for (const auto& f : files()) {
        const std::string name = f.filename().string();
        // rfind from position 0 is a prefix test: every file left must start with "fcs_".
        ASSERT_EQ(name.rfind("fcs_", 0), 0u) << name;  // no temporary file left
        (f.extension() == ".bin" ? bins : txts).push_back(f.string());
    }
    ASSERT_EQ(bins.size(), 2u);
    ASSERT_EQ(txts.size(), 2u);
    for (const auto& b : bins) EXPECT_EQ(read_file(b), fcs1_file(c));
    for (const auto& t : txts) EXPECT_EQ(read_file(t), fcs_table(c));
}

// Each G vector must hold one value per lag. Here vector 1 of pair (2, 5) has 1 value for 2 lags,
// and the check must run before any file is written.
TEST_F(SavedCalculation, ExportRefusesShortVectorsBeforeWriting) {
    FcsCalculationData c = averaged_example();
    c.g2_correlations[1].g2[1].pop_back();
    auto result = export_fcs_data(c);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the G vector 1 of the pair (2, 5) holds 1 values for 2 lags");
    // Passes whether the data folder was never made or is empty.
    EXPECT_FALSE(fs::exists(data()) && !fs::is_empty(data()));
}

}  // namespace
}  // namespace vesk::fcs

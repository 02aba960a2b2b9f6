// Configuration reader and counter file, on files in a private directory.

#include "config.h"
#include "exceptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

namespace {

// Fixture that points the reader's two file paths, which are static members of config, at files in
// a new directory for each test and puts them back afterwards, so every test reads only what it
// wrote itself.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing six X characters in place, so the template has to be a
        // writable buffer that ends in exactly XXXXXX; tmpl.data() gives it that buffer.
        std::string tmpl = std::string(TOLV_BIN_DIR) + "/../config_test.XXXXXX";
        // mkdtemp returns null when it cannot create the directory; a fatal assertion in SetUp
        // makes gtest skip the test body.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        // After a successful mkdtemp the buffer holds the name of the directory it created.
        dir_ = tmpl;
        // The paths are saved before they are overwritten so that TearDown can restore them;
        // ConfigPaths.ProductPathsAreFixed sees the product paths only if every fixture has done
        // this.
        savedConf_ = config::configFile_;
        savedNum_ = config::numconfigFile_;
        // Only the path is set and no file is created; MissingFileFailsEveryPass relies on the
        // file being absent until writeConf is called.
        config::configFile_ = dir_ + "/tolvane.conf";
        config::numconfigFile_ = dir_ + "/tolvane.num";
    }

    void TearDown() override
    {
        config::configFile_ = savedConf_;
        config::numconfigFile_ = savedNum_;
        // The three tables are static and filled by the passes, so clearing them keeps one test's
        // entries out of the next test's expectations on names and sizes.
        config::MerchantMap_.clear();
        config::DeviceOptionMap_.clear();
        config::GlobalConfigMap_.clear();
        std::filesystem::remove_all(dir_);
    }

    // trunc makes each write replace the whole file, which the loops that rewrite one path for
    // every case depend on; binary lets "\r\n" and NUL bytes reach the file unchanged.
    static void writeFile(const std::string &path, const std::string &bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        // A fatal assertion inside a void helper leaves only the helper, so the calling test goes
        // on after recording the failure.
        ASSERT_TRUE(out.good());
    }
    void writeConf(const std::string &text) { writeFile(config::configFile_, text); }

    // istreambuf_iterator copies every byte, NUL and carriage return included, which the
    // counter-file checks compare byte for byte.
    static std::string readFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Passes only if f throws GenericFailed carrying exactly this code and why() text; if f
    // returns normally, a failure is recorded. Exceptions of other types are not caught here and
    // reach gtest, which reports them as test failures.
    template <class F>
    static void expectFailed(F f, ErrorCode code, const std::string &text)
    {
        try {
            f();
            ADD_FAILURE() << "no failure raised, expected \"" << text << "\"";
        } catch (const GenericFailed &e) {
            EXPECT_EQ(e.GetExCode(), code);
            EXPECT_EQ(e.why(), text);
        }
    }

    // Keys in the table's own iteration order; the tests compare them with vectors in ascending
    // byte order, so they expect the tables to iterate their names sorted.
    static std::vector<std::string> names(const config::SectionMap &table)
    {
        std::vector<std::string> out;
        for (const auto &entry : table)
            out.push_back(entry.first);
        return out;
    }

    std::string dir_, savedConf_, savedNum_;
    // One reader per test; the passes are called on it, but what they read lands in the static
    // tables cleared in TearDown.
    config reader_;
};

using Section = config::Section;

// Runs without the fixture, so it sees the paths the program starts with; it fails if any fixture
// left its temporary paths in place.
TEST(ConfigPaths, ProductPathsAreFixed)
{
    EXPECT_EQ(config::configFile_, "/etc/tolvane.conf");
    EXPECT_EQ(config::numconfigFile_, "/etc/tolvane.num");
}

TEST_F(ConfigTest, ReadsAllThreeKindsOfSection)
{
    writeConf("# sample configuration\n"
              "<Global>\n"
              "Working Dir = /var/spool/paydata  # where the logs go\n"
              "user = pay\n"
              "group = pay\n"
              "user = other\n"
              "</global>\n"
              "\n"
              "<global>\n"
              "group = second\n"
              "extra = x\n"
              "</global>\n"
              "<Merchant Shop1>\n"
              "Clearing Protocol = vesk\n"
              "Number = 5551212\n"
              "merchant number = 1\n"
              "merchant number = 2\n"
              "</merchant>\n"
              "<DEVICE ttyS1>\n"
              "protocol = vesk\n"
              "number = 555-1212\n"
              "init = ATZ\n"
              "speed = 2400\n"
              "speed = 9600\n"
              "</device>\n"
              "<device TTYS1>\n"
              "protocol = kiv\n"
              "</device>\n");

    // ttyS1 and TTYS1 count as two devices because device names keep their case; for this file
    // getGlobalOptions returns 0.
    EXPECT_EQ(reader_.getDevices(), 2);
    EXPECT_EQ(reader_.getGlobalOptions(), 0);
    // Its return value is not checked anywhere in this file; only the table it fills is.
    reader_.getMerchants();

    // Inside one device section a repeated key keeps its last value: speed 2400 and then 9600
    // leaves 9600.
    EXPECT_EQ(config::DeviceOptionMap_["ttyS1"],
              (Section{{"protocol", "vesk"}, {"number", "555-1212"}, {"init", "ATZ"}, {"speed", "9600"}}));
    EXPECT_EQ(config::DeviceOptionMap_["TTYS1"], (Section{{"protocol", "kiv"}}));
    // Merchant names are lowercased, so "Shop1" is stored as shop1, and its closing tag may be
    // written </merchant> in a different case from the opening tag.
    EXPECT_EQ(names(config::MerchantMap_), std::vector<std::string>{"shop1"});
    // Keys are lowercased ("Clearing Protocol" becomes "clearing protocol"), while values keep
    // their case.
    EXPECT_EQ(config::MerchantMap_["shop1"],
              (Section{{"clearing protocol", "vesk"}, {"number", "5551212"}, {"merchant number", "2"}}));
    // First value wins, the second global section is not read.
    EXPECT_EQ(config::GlobalConfigMap_,
              (Section{{"working dir", "/var/spool/paydata"}, {"user", "pay"}, {"group", "pay"}}));

    // Lookups read absent sections and keys as empty text and add nothing.
    EXPECT_EQ(config::merchantValue("shop1", "merchant number"), "2");
    // Lookups use the stored lowercase name exactly as given, so asking for "Shop1" finds nothing.
    EXPECT_EQ(config::merchantValue("Shop1", "merchant number"), "");
    EXPECT_EQ(config::merchantValue("shop1", "language"), "");
    EXPECT_EQ(config::deviceValue("ttyS1", "speed"), "9600");
    EXPECT_EQ(config::deviceValue("ttyS2", "speed"), "");
    EXPECT_EQ(config::globalValue("user"), "pay");
    EXPECT_EQ(config::globalValue("extra"), "");
    EXPECT_EQ(config::MerchantMap_.size(), 1u);
    EXPECT_EQ(config::MerchantMap_["shop1"].size(), 3u);
    EXPECT_EQ(config::DeviceOptionMap_.size(), 2u);
    EXPECT_EQ(config::GlobalConfigMap_.size(), 3u);
}

// The type word matches case-insensitively and may sit inside a longer word (MERCHANTS); a tag may
// have text before and after it on its line or a comment after it; tabs may separate its words; a
// '#' before the tag keeps it from opening anything, so "hidden" is never stored.
TEST_F(ConfigTest, OpeningTags)
{
    writeConf("<Merchant Shop1>\na = 1\n</merchant>\n"
              "<MERCHANTS big2>   # a type word holding merchant\na = 2\n</Merchant>\n"
              "some text <merchant m9> more\na = 9\n</merchant>\n"
              "#<merchant hidden>\na = 6\n</merchant>\n"
              "<\tDEVICE\tttyS1>\na = 7\n</device>\n"
              "<device TTYS1>\na = 8\n</device>\n");

    // The tab-separated tag opens ttyS1, which differs in case from TTYS1, so there are two
    // devices.
    EXPECT_EQ(reader_.getDevices(), 2);
    reader_.getMerchants();
    // Merchant names come out lowercased and sorted; device names keep their case.
    EXPECT_EQ(names(config::MerchantMap_), (std::vector<std::string>{"big2", "m9", "shop1"}));
    EXPECT_EQ(config::MerchantMap_["shop1"], (Section{{"a", "1"}}));
    EXPECT_EQ(config::MerchantMap_["big2"], (Section{{"a", "2"}}));
    // ASCII order: capitals before small letters.
    EXPECT_EQ(names(config::DeviceOptionMap_), (std::vector<std::string>{"TTYS1", "ttyS1"}));
    EXPECT_EQ(config::DeviceOptionMap_["ttyS1"], (Section{{"a", "7"}}));
    EXPECT_EQ(config::DeviceOptionMap_["TTYS1"], (Section{{"a", "8"}}));
}

// A section whose lines yield no key is neither a merchant nor a device; a key
// with an empty value is a key.
TEST_F(ConfigTest, SectionsWithoutAKeyAreNotStored)
{
    // One config text, together with the merchant and device names it should leave behind, in
    // order.
    struct Case {
        std::string text;
        std::vector<std::string> merchants, devices;
    };
    // First case, empty sections; second, lines with no '=', nothing after '=', or a commented-out
    // key, none of which makes a key; third, "= ;", which makes a key with an empty value; fourth,
    // an empty "shop" and then "Shop" with a key, both lowercased to one stored name, and an empty
    // ttyA dropped while ttyB is kept.
    const Case cases[] = {
        {"<merchant shop>\n</merchant>\n<device ttyA>\n</device>\n", {}, {}},
        {"<merchant shop>\nno key here\nlanguage =\n</merchant>\n<device ttyA>\n# speed = \n</device>\n", {}, {}},
        {"<merchant shop>\nqual code = ;\n</merchant>\n<device ttyA>\nspeed = ;\n</device>\n", {"shop"}, {"ttyA"}},
        {"<merchant shop>\n</merchant>\n<merchant Shop>\na = 1\n</merchant>\n<device ttyA>\n</device>\n"
         "<device ttyB>\na = 1\n</device>\n",
         {"shop"}, {"ttyB"}},
    };
    // The same file is rewritten for each case; every pass empties its table before reading (see
    // EachPassEmptiesItsTable), so names from an earlier case cannot show up in a later one.
    for (const Case &c : cases) {
        writeConf(c.text);
        // The count returned by getDevices must equal the number of stored device names.
        EXPECT_EQ(reader_.getDevices(), static_cast<int>(c.devices.size())) << c.text;
        EXPECT_EQ(names(config::DeviceOptionMap_), c.devices) << c.text;
        reader_.getMerchants();
        EXPECT_EQ(names(config::MerchantMap_), c.merchants) << c.text;
    }
}

// One parameter: kind picks the tag to write and the pass to run, body is the section's lines, and
// expected is the section that pass should store.
struct EntryCase {
    const char *kind;  // "device", "merchant" or "global"
    std::string body;
    Section expected;
};

// gtest finds this overload by argument-dependent lookup and uses it in failure messages, printing
// the kind and the quoted body instead of the struct's raw bytes.
void PrintTo(const EntryCase &c, std::ostream *os)
{
    *os << c.kind << " " << testing::PrintToString(c.body);
}

// Combines the fixture with the parameter, so every value runs against fresh paths and empty
// tables.
class EntryLines : public ConfigTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryLines, StoresWhatTheLineYields)
{
    const EntryCase &c = GetParam();
    const std::string kind = c.kind;
    // A global section has no name, so only the other kinds get the name s1 in both tags.
    if (kind == "global")
        writeConf("<global>\n" + c.body + "</global>\n");
    else
        writeConf("<" + kind + " s1>\n" + c.body + "</" + kind + ">\n");

    // operator[] below inserts an empty entry for a missing s1, so an expected empty Section also
    // matches when the pass stored nothing.
    Section got;
    if (kind == "device") {
        reader_.getDevices();
        got = config::DeviceOptionMap_["s1"];
    } else if (kind == "merchant") {
        reader_.getMerchants();
        got = config::MerchantMap_["s1"];
    } else {
        reader_.getGlobalOptions();
        got = config::GlobalConfigMap_;
    }
    EXPECT_EQ(got, c.expected) << c.body;
}

// Worked rules: a key is lowercased but keeps leading blanks ("  speed") and inner double spaces
// ("working  dir"); tabs around '=' are dropped; "speed =" or "number =   " gives no key, while
// "speed = ;" gives speed with an empty value and overrides an earlier 2400; a repeated key keeps
// its last value in merchant and device sections, but its first value in global (user stays
// empty); "# note = x" is a key in merchant sections and skipped in global; trailing comments,
// blanks, "\r", quotes and ';' are dropped from values.
INSTANTIATE_TEST_SUITE_P(
    Config, EntryLines,
    ::testing::Values(
        EntryCase{"device", "number = 555-1212\n", {{"number", "555-1212"}}},
        EntryCase{"global", "Working Dir = /X\n", {{"working dir", "/X"}}},
        EntryCase{"global", "working  dir = /x\n", {{"working  dir", "/x"}}},
        EntryCase{"device", "  speed = 2400\n", {{"  speed", "2400"}}},
        EntryCase{"device", "speed\t=\t2400\n", {{"speed", "2400"}}},
        EntryCase{"merchant", "Serial Number = AbC12\n", {{"serial number", "AbC12"}}},
        // Nothing after the separator: no key; a value text without value
        // characters: the key with an empty value.
        EntryCase{"device", "speed =\nnumber =   \nprotocol 2400\n", {}},
        EntryCase{"merchant", "qual code = ;\n", {{"qual code", ""}}},
        EntryCase{"device", "speed = 2400\nspeed = ;\n", {{"speed", ""}}},
        EntryCase{"merchant", "language = french\nlanguage = english\n", {{"language", "english"}}},
        EntryCase{"global", "user = ;\nuser = pay\n", {{"user", ""}}},
        // Comments are entry lines in merchant and device sections only.
        EntryCase{"merchant", "# note = x\n", {{"# note", "x"}}},
        EntryCase{"device", "speed = 2400 # fast\n", {{"speed", "2400"}}},
        // What the value drops holds no word: a comment after a blank, blanks, a
        // carriage return, characters that are no value's.
        EntryCase{"device", "init = ATZ\t# reset\nnumber = 555-1212 \r\n", {{"init", "ATZ"}, {"number", "555-1212"}}},
        EntryCase{"merchant", "name = \"Big\";\n", {{"name", "Big"}}},
        EntryCase{"global", "# note = x\nuser = u # the owner\n", {{"user", "u"}}}));

// End tags close in any case; in a global section "</global># closed" closes too, so the later
// "working dir" line lies outside every section and is not read. Inside m1, "#<merchant hidden>"
// opens nothing, so a = 1 stays with m1.
TEST_F(ConfigTest, EndTagsInAnyCaseAndGlobalsWithACommentClose)
{
    writeConf("<device d4>\nprotocol = kiv\n</DEVICE>\n"
              "<merchant m1>\n#<merchant hidden>\na = 1\n</Merchant>\n"
              "<global>\nuser = a\n</global># closed\n"
              "working dir = /w\n");
    EXPECT_EQ(reader_.getDevices(), 1);
    reader_.getMerchants();
    EXPECT_EQ(config::MerchantMap_["m1"], (Section{{"a", "1"}}));
    reader_.getGlobalOptions();
    EXPECT_EQ(config::GlobalConfigMap_, (Section{{"user", "a"}}));
}

// A file whose sections do not close where they should would be read
// differently by each pass (a section swallowing the next one in its own pass);
// a tag no pass takes loses its lines, and a value read short is another
// value. Every pass refuses such a file, naming the line, and keeps nothing
// of it.
TEST_F(ConfigTest, FilesTheReaderCannotTakeWholeAreRefused)
{
    // '<' is character 1, the 118 spaces are 2 to 119 and "/device>" is 120 to 127; the line
    // continues with "tail", and the expected message quotes only the first 127 characters, which
    // is as much of a line as the reader takes in.
    const std::string cutEndTag = "<" + std::string(118, ' ') + "/device>";  // its '>' is the 127th character
    // Message tails shared by several cases; they are appended after the quoted tag or value.
    const std::string badTag =
        "opens no section: a section's tag is <global> or <type name>, both words of letters and digits only";
    const std::string badType = "opens no section: its type word must hold either merchant or device";
    const std::string valueWord = ": a value is one word of letters, digits, '.' and '/'";
    const std::string deviceWord = ": a value is one word of letters, digits, '.', '/' and '-'";
    struct Case {
        std::string text;
        std::string message;  // after "Config file <path> line "
    };
    // Groups: a tag opening inside another section; an end tag of the wrong kind or with anything
    // after it on its line (a blank, a comment, a carriage return); tags whose name has '_', '-',
    // extra blanks or is missing; type words with neither or both kinds, or global with a name;
    // values holding characters outside the allowed set, where the message shows what would be
    // read, e.g. "1 999" gives '1' and ",_Big,Shop" gives 'Big'. Only device values allow '-'.
    const Case cases[] = {
        {"<merchant cafe>\nclearing protocol = vesk\n<merchant books>\nmerchant number = 2\n</merchant>\n",
         "3: merchant books opens inside merchant cafe (line 1); end that with </merchant> first"},
        {"<global>\nuser = u\n</global>\n<Merchant Cafe>\na = 1\n\n<DEVICE ttyA>\nspeed = 1\n</device>\n",
         "7: device ttyA opens inside merchant cafe (line 4); end that with </merchant> first"},
        {"<device ttyA>\nspeed = 1\n  <global>\nuser = u\n</global>\n</device>\n",
         "3: global opens inside device ttyA (line 1); end that with </device> first"},
        {"<global>\nuser = u\n<merchant m1>\na = 1\n</merchant>\n</global>\n",
         "3: merchant m1 opens inside global (line 1); end that with </global> first"},
        {"<merchant cafe>\na = 1\n</device>\n<device ttyA>\nspeed = 1\n</device>\n",
         "3: </device> cannot close merchant cafe (line 1); only </merchant> alone on its line does"},
        {"<device ttyA>\nspeed = 1\n</Merchant>\n",
         "3: </Merchant> cannot close device ttyA (line 1); only </device> alone on its line does"},
        {"<device d1>\nspeed = 1\n</device> \n<device d2>\nspeed = 2\n</device>\n",
         "3: </device> cannot close device d1 (line 1); only </device> alone on its line does"},
        {"<merchant m1>\na = 1\n</merchant> # done\n",
         "3: </merchant> cannot close merchant m1 (line 1); only </merchant> alone on its line does"},
        {"<device d1>\nspeed = 1\n</device># note\n",
         "3: </device> cannot close device d1 (line 1); only </device> alone on its line does"},
        {"<global>\nuser = a\n</global> # not closed yet\ngroup = g\n</global>\n",
         "3: </global> cannot close global (line 1); only </global> alone on its line does"},
        {"<device d1>\n" + cutEndTag + "tail\n</device>\n",
         "2: " + cutEndTag + " cannot close device d1 (line 1); only </device> alone on its line does"},
        {"<global>\r\nuser = u\r\n</global>\r\n<device ttyB>\r\nspeed = 2400\r\n</device>\r\n",
         "3: </global> cannot close global (line 1); only </global> alone on its line does"
         " (this line ends in a carriage return)"},
        // A tag no pass would take: its lines would be lost, or read by both.
        {"<merchant shop1>\na = 1\n</merchant>\n<merchant shop_1>\na = 2\n</merchant>\n",
         "4: <merchant shop_1> " + badTag},
        {"<device tty-S1>\nspeed = 1\n</device>\n", "1: <device tty-S1> " + badTag},
        {"<merchant shop4 >\na = 4\n</merchant>\n", "1: <merchant shop4 > " + badTag},
        {"x <merchant shop 5>\na = 5\n</merchant>\n", "1: <merchant shop 5> " + badTag},
        {"<merchant>\na = 5\n</merchant>\n", "1: <merchant> " + badTag},
        {"<device ttyA>\nspeed = 1\n<device bad_1>\n</device>\n", "3: <device bad_1> " + badTag},
        {"<merchant shop1>\na = 1\n</merchant>\n<merchantdevice shop2>\nprotocol = kiv\n</merchant>\n",
         "4: <merchantdevice shop2> " + badType},
        {"<modem m1>\na = 10\n</modem>\n", "1: <modem m1> " + badType},
        {"<global x>\nuser = u\n</global>\n", "1: <global x> " + badType},
        // A value the passes would read short.
        {"<merchant shop1>\nmerchant number = 1 999\n</merchant>\n",
         "2: 'merchant number' of merchant shop1 would be read as '1', not '1 999'" + valueWord},
        {"<merchant m1>\nnumber = 555-1212\n</merchant>\n",
         "2: 'number' of merchant m1 would be read as '555', not '555-1212'" + valueWord},
        {"<merchant m1>\nkey = a=b\n</merchant>\n", "2: 'key' of merchant m1 would be read as 'a', not 'a=b'" + valueWord},
        {"<merchant m1>\nname = ,_Big,Shop\n</merchant>\n",
         "2: 'name' of merchant m1 would be read as 'Big', not ',_Big,Shop'" + valueWord},
        {"<global>\nuser = u\nworking dir = /var/spool/pay_data  # logs\n</global>\n",
         "3: 'working dir' of global would be read as '/var/spool/pay', not '/var/spool/pay_data'" + valueWord},
        {"<global>\nnumber = 555-1212\n</global>\n",
         "2: 'number' of global would be read as '555', not '555-1212'" + valueWord},
        {"<device d1>\nspeed = 1\ninit = AT&F1\n</device>\n",
         "3: 'init' of device d1 would be read as 'AT', not 'AT&F1'" + deviceWord},
        {"<device d1>\ninit = AT#CID=1 # caller id\n</device>\n",
         "2: 'init' of device d1 would be read as 'AT', not 'AT#CID=1'" + deviceWord},
    };
    // Every case runs all three passes and expects the same message from each, so whichever pass
    // comes first refuses the whole file, not only sections of its own kind.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        writeConf(c.text);
        // configFile_ here is the temporary path set in SetUp, so the expected message depends on
        // the directory mkdtemp chose.
        const std::string message = "Config file " + config::configFile_ + " line " + c.message;
        expectFailed([&] { reader_.getDevices(); }, EX_CONFIG_FAILED, message);
        expectFailed([&] { reader_.getGlobalOptions(); }, EX_CONFIG_FAILED, message);
        expectFailed([&] { reader_.getMerchants(); }, EX_CONFIG_FAILED, message);
        // The tables are checked only after all three refusals, so each pass must have stored
        // nothing, even for sections read before the bad line.
        EXPECT_TRUE(config::DeviceOptionMap_.empty());
        EXPECT_TRUE(config::GlobalConfigMap_.empty());
        EXPECT_TRUE(config::MerchantMap_.empty());
    }
}

// A section left open at the end of the file makes its own pass fail; "</device" without its '>'
// closes nothing, and a global section stays open even when the only lines after it are blank,
// comments or its last key without a newline.
TEST_F(ConfigTest, MissingEndTags)
{
    struct Case {
        std::string text;
        int pass;  // 0 devices, 1 global, 2 merchants
        std::string message;
    };
    const Case cases[] = {
        {"<merchant Shop1>\na = 1\n", 2, "Could not find </Merchant> for merchant shop1"},
        {"<device ttyS1>\na = 1\n", 0, "Could not find </device> for device ttyS1"},
        {"<device d>\na = 1\n</device", 0, "Could not find </device> for device d"},
        {"<global>\nuser = a\n\n# only comments\n   \t\n", 1, "Could not find </global> for devices "},
        {"<global>\n\n# only comments\n", 1, "Could not find </global> for devices "},
        {"<global>\n", 1, "Could not find </global> for devices "},
        {"<global>\nuser = a", 1, "Could not find </global> for devices "},
    };
    // Only the pass of the open section's kind is run for each case; the other passes are not
    // checked here.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        writeConf(c.text);
        if (c.pass == 0)
            expectFailed([&] { reader_.getDevices(); }, EX_CONFIG_FAILED, c.message);
        else if (c.pass == 1)
            expectFailed([&] { reader_.getGlobalOptions(); }, EX_CONFIG_FAILED, c.message);
        else
            expectFailed([&] { reader_.getMerchants(); }, EX_CONFIG_FAILED, c.message);
    }
}

// Sections of one name fill one entry; when they give one key two different
// values the pass of their kind refuses the file, naming the key and both
// lines, and the other passes read it.
TEST_F(ConfigTest, SectionsOfOneNameMustAgree)
{
    struct Case {
        std::string what, text;
        // -1 means that neither pass refuses, and the stored shop and ttyA entries are compared
        // instead.
        int pass;             // 0 devices, 2 merchants: the pass that refuses; -1 none
        std::string message;  // after "Config file <path> line "
        Section shop = {}, ttyA = {};  // without a refusal: the entries
    };
    const Case cases[] = {
        {"a merchant copied under another's name, in other case",
         "<merchant shop>\nmerchant number = 1\nstore number = 5\n</merchant>\n"
         "<Merchant SHOP>\nmerchant number = 2\n</merchant>\n",
         2, "6: 'merchant number' of merchant shop differs from line 2"},
        {"a device for one line written twice",
         "<device ttyA>\nspeed = 2400\nprotocol = kiv\n</device>\n<device ttyA>\nprotocol = vesk\n</device>\n",
         0, "6: 'protocol' of device ttyA differs from line 3"},
        {"an empty value is another value",
         "<merchant shop>\nlanguage = french\n</merchant>\n<merchant shop>\nlanguage = ;\n</merchant>\n",
         2, "5: 'language' of merchant shop differs from line 2"},
        {"the line that set the value last is named",
         "<merchant shop>\na = 1\na = 2\n</merchant>\n<merchant shop>\nb = 1\na = 3\n</merchant>\n",
         2, "7: 'a' of merchant shop differs from line 3"},
        {"a later section that agrees first and then differs",
         "<merchant shop>\na = 1\n</merchant>\n<merchant shop>\na = 1\na = 2\n</merchant>\n",
         2, "6: 'a' of merchant shop differs from line 2"},
        {"a third section against the second",
         "<device ttyA>\nspeed = 1\n</device>\n<device ttyA>\nspeed = 1\n</device>\n"
         "<device ttyA>\nspeed = 2\n</device>\n",
         0, "8: 'speed' of device ttyA differs from line 5"},
        {"disjoint keys and equal values fill one entry",
         "<merchant shop>\nmerchant number = 1\n</merchant>\n<merchant Shop>\nmerchant number = 1\nqual code = Q\n"
         "</merchant>\n<device ttyA>\nspeed = 1\n</device>\n<device ttyA>\nspeed = 1\nprotocol = kiv\n</device>\n",
         -1, "", Section{{"merchant number", "1"}, {"qual code", "Q"}}, Section{{"speed", "1"}, {"protocol", "kiv"}}},
        {"a key set twice in one section keeps its last value",
         "<merchant shop>\nmerchant number = 1\nmerchant number = 2\n</merchant>\n"
         "<merchant shop>\nmerchant number = 2\n</merchant>\n",
         -1, "", Section{{"merchant number", "2"}}},
        {"device names differing in case are two lines",
         "<device ttyA>\nspeed = 1\n</device>\n<device TTYA>\nspeed = 2\n</device>\n", -1, "", {},
         Section{{"speed", "1"}}},
        {"comment and indented keys are not compared",
         "<merchant shop>\n# merchant number = 1\n  a = 1\n</merchant>\n"
         "<merchant shop>\n# merchant number = 2\n  a = 2\n</merchant>\n",
         -1, "", Section{{"# merchant number", "2"}, {"  a", "2"}}},
    };
    // Devices are read before merchants in every case, and the merchant pass still runs after a
    // device refusal, so a conflict of one kind leaves the other pass reading the file normally.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeConf(c.text);
        const std::string message = "Config file " + config::configFile_ + " line " + c.message;
        if (c.pass == 0)
            expectFailed([&] { reader_.getDevices(); }, EX_CONFIG_FAILED, message);
        else
            reader_.getDevices();
        if (c.pass == 2)
            expectFailed([&] { reader_.getMerchants(); }, EX_CONFIG_FAILED, message);
        else
            reader_.getMerchants();
        if (c.pass < 0) {
            // find is used instead of operator[] so that an absent name compares as an empty
            // Section without being added to the table.
            auto entry = [](const config::SectionMap &table, const std::string &name) {
                auto at = table.find(name);
                return at == table.end() ? Section{} : at->second;
            };
            EXPECT_EQ(entry(config::MerchantMap_, "shop"), c.shop);
            EXPECT_EQ(entry(config::DeviceOptionMap_, "ttyA"), c.ttyA);
        }
    }
}

TEST_F(ConfigTest, LastLineWithoutNewline)
{
    // An end tag still closes; an opening tag on the last line opens nothing.
    writeConf("<device d>\nspeed = 1\n</device>");
    // The final "</device>" has no newline after it and still closes the section, so d is stored
    // and counted.
    EXPECT_EQ(reader_.getDevices(), 1);
    writeConf("<global>\nuser = u\n</global>");
    EXPECT_EQ(reader_.getGlobalOptions(), 0);
    EXPECT_EQ(config::GlobalConfigMap_, (Section{{"user", "u"}}));
    // Because the trailing "<device e>" opens nothing, the pass does not report a missing end tag,
    // unlike the "</device" case in MissingEndTags.
    writeConf("<device d>\nspeed = 1\n</device>\n<device e>");
    EXPECT_EQ(reader_.getDevices(), 1);
}

// Nothing is written to the config path here, so every pass finds no file and reports
// EX_CONFIG_ENOEXIST with the same message.
TEST_F(ConfigTest, MissingFileFailsEveryPass)
{
    const std::string message = "Config file " + config::configFile_ + " couldn't be opened for reading";
    expectFailed([&] { reader_.getDevices(); }, EX_CONFIG_ENOEXIST, message);
    expectFailed([&] { reader_.getGlobalOptions(); }, EX_CONFIG_ENOEXIST, message);
    expectFailed([&] { reader_.getMerchants(); }, EX_CONFIG_ENOEXIST, message);
}

// The second file shares no names or keys with the first, so any entry still present afterwards
// could only come from a pass that did not empty its table before reading.
TEST_F(ConfigTest, EachPassEmptiesItsTable)
{
    writeConf("<global>\nuser = a\n</global>\n<merchant m1>\na = 1\n</merchant>\n"
              "<device d1>\na = 1\n</device>\n");
    reader_.getDevices();
    reader_.getGlobalOptions();
    reader_.getMerchants();
    writeConf("<global>\ngroup = b\n</global>\n<merchant m2>\na = 2\n</merchant>\n"
              "<device d2>\na = 2\n</device>\n");
    EXPECT_EQ(reader_.getDevices(), 1);
    reader_.getGlobalOptions();
    reader_.getMerchants();
    EXPECT_EQ(names(config::DeviceOptionMap_), std::vector<std::string>{"d2"});
    EXPECT_EQ(names(config::MerchantMap_), std::vector<std::string>{"m2"});
    EXPECT_EQ(config::GlobalConfigMap_, (Section{{"group", "b"}}));
}

// Only the first 127 characters of a line are read, and the rest of a longer line is thrown away
// rather than read as a line of its own.
TEST_F(ConfigTest, LongLinesAreCutNotSplit)
{
    const std::string fives(150, '5');
    // The first 127 characters of that line are all 'x', with no '=', so it gives no key and its
    // tail "speed = 9600" is lost; "number = " takes 9 characters, leaving 127 - 9 = 118 fives.
    writeConf("<device d1>\n" +
              std::string(127, 'x') + "speed = 9600\n"  // its tail is no line of its own
              "number = " + fives + "\n"
              "init = ATZ\n"
              "</device>\n"
              "<global>\n"
              "user = pay # " + std::string(200, 'c') + "\n"
              "</global>#" + std::string(200, 'c') + "\n"
              "group = late\n");
    // The global line's long comment is cut away, leaving user = pay, and "</global>#" followed by
    // 200 c's still closes the section, so "group = late" lies outside it.
    EXPECT_EQ(reader_.getDevices(), 1);
    EXPECT_EQ(config::DeviceOptionMap_["d1"],
              (Section{{"number", std::string(127 - 9, '5')}, {"init", "ATZ"}}));
    reader_.getGlobalOptions();
    EXPECT_EQ(config::GlobalConfigMap_, (Section{{"user", "pay"}}));

    // A line of exactly 127 characters is whole.
    writeConf("<device d2>\nnumber = " + std::string(118, '7') + "\n</device>\n");
    reader_.getDevices();
    EXPECT_EQ(config::deviceValue("d2", "number"), std::string(118, '7'));
}

TEST_F(ConfigTest, CounterFileIsCreatedWithOne)
{
    // umask is fixed to 022 so that the mode check does not depend on the umask of the process
    // running the tests, and it is restored right after the call.
    mode_t old = umask(022);
    EXPECT_EQ(reader_.getNum(), 1);
    umask(old);
    // The explicit length 3 keeps the NUL byte after "1\n", which a plain string literal would end
    // at.
    EXPECT_EQ(readFile(config::numconfigFile_), std::string("1\n\0", 3));
    struct stat st;
    ASSERT_EQ(stat(config::numconfigFile_.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits of
    // st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The next start reads the same file.
    EXPECT_EQ(reader_.getNum(), 1);
}

TEST_F(ConfigTest, CounterFileCannotBeCreated)
{
    // The parent directory does not exist, so the counter file can be neither opened nor created.
    config::numconfigFile_ = dir_ + "/missing/tolvane.num";
    expectFailed([&] { reader_.getNum(); }, EX_CONFIG_ENOEXIST,
                 "Config file " + config::numconfigFile_ + " couldn't be opened or created for reading");
}

// The counter file holds decimal digits up to its first newline; whatever follows the newline is
// ignored, a missing newline is accepted, and a file holding only "\n" reads as 0.
TEST_F(ConfigTest, CounterFileContents)
{
    const std::string nonDigit = config::numconfigFile_ + " has non-digit characters in it";
    const std::string empty = config::numconfigFile_ + " is empty";
    const std::string tooLarge = config::numconfigFile_ + " holds a number larger than 2147483647";
    struct Case {
        std::string bytes;
        std::optional<int> value;
        std::string message;
    };
    // A blank, a sign or a letter before the newline counts as a non-digit; a file that is empty
    // or starts with NUL counts as empty; values above 2147483647 are refused, whether just past
    // it, twenty digits long or 127 nines with no newline.
    const Case cases[] = {
        {"42\nxyz", 42, ""},
        {"42\n#!", 42, ""},
        {std::string("7\n\0", 3), 7, ""},
        {"12", 12, ""},
        {"\n", 0, ""},
        {"2147483647\n", 2147483647, ""},
        {"42 \n", std::nullopt, nonDigit},
        {"-1\n", std::nullopt, nonDigit},
        {"1a\n", std::nullopt, nonDigit},
        {"", std::nullopt, empty},
        {std::string("\0" "5\n", 3), std::nullopt, empty},
        {"2147483648\n", std::nullopt, tooLarge},
        {"99999999999999999999\n", std::nullopt, tooLarge},
        {std::string(127, '9'), std::nullopt, tooLarge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // The same path is rewritten for each case, and the check after reading shows that getNum
        // leaves an existing file's bytes as they were, even when it refuses them.
        writeFile(config::numconfigFile_, c.bytes);
        if (c.value)
            EXPECT_EQ(reader_.getNum(), *c.value);
        else
            expectFailed([&] { reader_.getNum(); }, EX_CONFIG_ENOEXIST, c.message);
        // Reading never changes the file.
        EXPECT_EQ(readFile(config::numconfigFile_), c.bytes);
    }
}

}  // namespace

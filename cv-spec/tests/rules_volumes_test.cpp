/*
 * Pins the messages check_workload_volumes gives for the volumes list of a Workload: names,
 * sources and mount paths. Tests pass list entries to volume_rows, which wraps them in an
 * otherwise complete spec, and compare the result with rows built by small helpers. These findings
 * share one rule id and one path without an index, so the message alone tells which volume is
 * meant, and the order of rows follows the order of the list.
 */
#include "cv-spec/tests/rules_kind_util.hpp"

namespace cv::spec {
namespace {

using rules_testing::Row;

// The text goes between the brackets of a TOML array, so entries need commas between them and may
// end with one.
std::vector<Row> volume_rows(std::string_view volumes) {
    const std::string body =
        "connector = \"c1/ns\"\nagentKind = \"vector\"\nversion = \"0.40.0\"\nvolumes = [\n" +
        std::string(volumes) + "\n]";
    return rules_testing::check_rows<Workload>("Workload", body, check_workload_volumes);
}

Row volume(std::string message) {
    return Row{"workload.volume", "spec.volumes", std::move(message)};
}

// One message stands for three causes, so a row shows that a name is refused but not why.
Row bad_name(std::string_view name) {
    return volume("volume name \"" + std::string(name) + "\" is reserved, repeated or no DNS label");
}

// The same text covers relative paths, paths with ".." and paths under a reserved root.
Row mount(std::string_view path) {
    return volume("mountPath " + cv::quoted(path) +
                  " must be absolute and outside /etc/vector, /var/lib/vector, /var/run/secrets, /tmp");
}

TEST(WorkloadVolumeRules, NamesAndSources) {
    const std::string one_of =
        " names exactly one of configMap, secret, persistentVolumeClaim, emptyDir, projected";
    // "conf" is free, so its first use passes and its second is a repeat. "data" is reserved, so
    // both uses are reported, the second still with one row.
    const auto got = volume_rows(R"(
  { name = "conf", mountPath = "/conf", configMap = "app-config" },
  { name = "conf", mountPath = "/conf2", secret = "s" },
  { name = "data", mountPath = "/d1", persistentVolumeClaim = "pvc" },
  { name = "data", mountPath = "/d2", persistentVolumeClaim = "pvc" },
  { name = "Data", mountPath = "/d3", emptyDir = {} },
  { name = "none", mountPath = "/n" },
  { name = "both", mountPath = "/b", configMap = "Bad_Name", secret = "also-bad_" },
  { name = "second", mountPath = "/s", configMap = "fine", secret = "Bad" },)");
    // A volume with two sources gets the one-of row and its object names are checked as well.
    // "both" has two bad names but one object row; "second" shows that a good configMap name does
    // not hide a bad secret name.
    const std::vector<Row> want = {
        bad_name("conf"),
        bad_name("data"),
        bad_name("data"),
        bad_name("Data"),
        volume("volume \"none\"" + one_of),
        volume("volume \"both\"" + one_of),
        volume("volume \"both\": the object is a DNS name"),
        volume("volume \"second\"" + one_of),
        volume("volume \"second\": the object is a DNS name"),
    };
    EXPECT_EQ(got, want);
}

TEST(WorkloadVolumeRules, EmptyDirAndProjectedDetails) {
    // Sources of a projected volume are checked up to the first finding: "conf" gets one row for
    // app-config and none for the secret "Bad". The name "conf" is accepted here because repeats
    // are counted within one list.
    const auto got = volume_rows(R"(
  { name = "a", mountPath = "/a", emptyDir = { sizeLimit = "1Gi", medium = "Memory" } },
  { name = "b", mountPath = "/b", emptyDir = { medium = "memory" } },
  { name = "c", mountPath = "/c", emptyDir = { sizeLimit = "1GB", medium = "Disk" } },
  { name = "d", mountPath = "/d", projected = { sources = [] } },
  { name = "e", mountPath = "/e", projected = { sources = [{}] } },
  { name = "conf", mountPath = "/f", projected = { sources = [
      { configMap = { name = "app-config", items = [{ key = "a..b", path = "a/b" }] } },
      { configMap = { name = "app-config", items = [{ key = "k", path = "../x" }] } },
      { secret = { name = "Bad" } },
  ] } },
  { name = "g", mountPath = "/g", projected = { sources = [{ secret = { name = "s", items = [{ key = "..", path = "p" }] } }] } },
  { name = "h", mountPath = "/h", projected = { sources = [{ configMap = { name = "c", items = [{ key = "k", path = "a//b" }] } }] } },
  { name = "i", mountPath = "/i", projected = { sources = [{ downwardAPI = { items = [{ path = "n", fieldPath = "metadata.name" }] } }] } },
  { name = "j", mountPath = "/j", projected = { sources = [{ downwardAPI = { items = [{ path = "n", fieldPath = "spec.nodeName" }] } }] } },
  { name = "k", mountPath = "/k", projected = { sources = [{ downwardAPI = { items = [] } }] } },
  { name = "l", mountPath = "/l", emptyDir = { medium = "x" }, projected = { sources = [] } },
  { name = "m", mountPath = "/m", emptyDir = {}, projected = { sources = [] } },)");
    const std::string objects = ": an object name, keys and relative paths without ..";
    const std::string downward =
        "projected downwardAPI: relative paths and metadata fields (name, namespace, uid, labels, "
        "annotations)";
    const std::string one_of =
        " names exactly one of configMap, secret, persistentVolumeClaim, emptyDir, projected";
    // Details give at most one row per volume, emptyDir before projected. "c" has a bad sizeLimit
    // and a bad medium but reports the size; "l" stops at its medium, while "m" has a valid
    // emptyDir and so goes on to the empty sources. Volumes "a" and "i" pass and have no row.
    const std::vector<Row> want = {
        volume("volume \"b\": emptyDir medium is Memory or left out"),
        volume("volume \"c\": emptyDir sizeLimit is not a quantity"),
        volume("volume \"d\": projected has no sources"),
        volume("volume \"e\": a projected source names exactly one of configMap, secret, downwardAPI"),
        volume("volume \"conf\": projected \"app-config\"" + objects),
        volume("volume \"g\": projected \"s\"" + objects),
        volume("volume \"h\": projected \"c\"" + objects),
        volume("volume \"j\": " + downward),
        volume("volume \"k\": " + downward),
        volume("volume \"l\"" + one_of),
        volume("volume \"l\": emptyDir medium is Memory or left out"),
        volume("volume \"m\"" + one_of),
        volume("volume \"m\": projected has no sources"),
    };
    EXPECT_EQ(got, want);
}

TEST(WorkloadVolumeRules, MountPathsStayOutOfReservedRootsAfterCleaning) {
    struct Case {
        std::string path;
        bool ok;
    };
    // Roots are matched by whole path segments, so /tmpdata and /var/lib/vectors pass while /tmp/
    // and /etc/vector/x do not. The parent "/" is allowed. Two dots are refused wherever they
    // stand, even in /a/../b, which leads to /b, and in /a..b, where they are part of a name.
    const Case cases[] = {
        {"/data", true},
        {"/", true},
        {"/tmpdata", true},
        {"/var/lib/vectors", true},
        {"data", false},
        {"", false},
        {"/etc/vector", false},
        {"/etc/vector/x", false},
        {"/tmp/", false},
        {"/var/run/secrets/x", false},
        {"/a/../b", false},
        {"/a..b", false},
        // Spellings a container runtime resolves to a reserved directory.
        {"/etc//vector", false},
        {"/etc/./vector", false},
        {"//tmp", false},
        {"/var/lib//vector/x", false},
        {"/tmp/.", false},
    };
    for (const Case& c : cases) {
        // Name and source are valid, so a row can come from the path alone. Quoting turns the path
        // into a TOML string, the empty one included.
        const std::string entry = "{ name = \"v\", mountPath = " + cv::quoted(c.path) + ", emptyDir = {} }";
        const std::vector<Row> want = c.ok ? std::vector<Row>{} : std::vector<Row>{mount(c.path)};
        EXPECT_EQ(volume_rows(entry), want) << c.path;
    }
}

}  // namespace
}  // namespace cv::spec

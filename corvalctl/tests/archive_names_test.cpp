// What `spec pull` writes of revision archives that no library writer makes: every path as the bytes
// the server sent, in every form of the name; one file for one path whichever form names it; only
// regular entries as files; a name that is not UTF-8 refused with nothing written.
#include <filesystem>
#include <map>
#include <string>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "testing/tar_gz.hpp"

namespace cv::e2e::archive_names_test {
namespace {

using cv::testing::NameForm;
using cv::testing::RawTarEntry;

class ArchiveNamesTest : public ServerCliTest {
  protected:
    // `spec pull` of revision 3, whose archive is the plain tar `tar` gzipped, into `dir`.
    CliResult pull(const std::string& dir, const std::string& tar) {
        server.route("GET", "/api/v1/spec/revisions/3/archive",
                     Reply::text(200, cv::testing::gzip_bytes(tar)));
        return run({"spec", "pull", dir, "--revision", "3"});
    }

    // The working files below `dir` (the state folder aside), by their names' bytes, with their texts.
    std::map<std::string, std::string> working_files(const std::string& dir) const {
        return files_below(home.path() / dir);
    }

    // The files below `root` (a state folder there aside), by their names' bytes, with their texts.
    static std::map<std::string, std::string> files_below(const fs::path& root) {
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
             ++it) {
            if (it->path().filename() == ".corvalith") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                files.emplace(fs::relative(it->path(), root).generic_string(),
                              cv::testing::read_whole_file(it->path()));
        }
        return files;
    }
};

constexpr NameForm kForms[] = {NameForm::ustar, NameForm::gnu, NameForm::pax};

TEST_F(ArchiveNamesTest, PathsLandAsSentAndOnlyRegularEntriesAsFiles) {
    const std::string decomposed = "layers/cafe\xcc\x81.toml", composed = "layers/caf\u00e9.toml";
    int n = 0;
    for (const NameForm form : kForms) {
        SCOPED_TRACE(static_cast<int>(form));
        // The same decomposed path as a ustar name and then in this form; its composed spelling; an
        // entry of each type that is no spec file.
        std::vector<RawTarEntry> entries = {{decomposed, "first", '0', NameForm::ustar, {}},
                                            {decomposed, "second", '0', form, {}},
                                            {composed, "composed", '0', form, {}}};
        for (const char type : {'7', 'Z', 'E', '8', 'a'})
            entries.push_back({std::string("layers/type-") + type + ".toml", "x = 1\n", type, form, {}});
        const std::string dir = "wc" + std::to_string(n++);
        const CliResult r = pull(dir, cv::testing::raw_tar(entries));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(working_files(dir),
                  (std::map<std::string, std::string>{{composed, "composed"}, {decomposed, "second"}}));
    }
}

// Tars whose headers a lax reader takes for other files than they hold (the data of a regular entry
// named like a folder, of a volume label or of a Solaris ACL read as entries, a label's or an ACL's
// extended name or size given to the entry after it, a size read by its first digits, a ustar prefix
// joined without its "/", the times an old GNU header keeps in the prefix field read as a prefix, a
// POSIX header's prefix dropped for what its version field holds) land in the working copy and its
// base copy as the tar format reads them, or are refused with nothing written.
TEST_F(ArchiveNamesTest, ArchivesLandAsTheTarFormatReadsThem) {
    int n = 0;
    for (const auto& c : cv::testing::misread_tars()) {
        SCOPED_TRACE(c.name);
        const std::string dir = "wc" + std::to_string(n++);
        const CliResult r = pull(dir, c.tar);
        if (!c.error.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "error: " + c.error + "\n");
            EXPECT_FALSE(fs::exists(home.path() / dir));
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status != 0) continue;
        EXPECT_EQ(working_files(dir), c.files);
        EXPECT_EQ(files_below(home.path() / dir / ".corvalith" / "base"), c.files);
    }
}

TEST_F(ArchiveNamesTest, ANameThatIsNotUtf8IsRefusedAndNothingWritten) {
    int n = 0;
    for (const std::string bytes : {"\xed\xa0\xbd\xed\xb8\x80", "\xed\xa0\x80", "\xc0\xaf", "\xff"}) {
        for (const NameForm form : kForms) {
            SCOPED_TRACE(::testing::PrintToString(bytes) + " " + std::to_string(static_cast<int>(form)));
            const std::string dir = "wc" + std::to_string(n++);
            const CliResult r =
                pull(dir, cv::testing::raw_tar({{"layers/a.toml", "a = 1\n", '0', form, {}},
                                                {"layers/n" + bytes + ".toml", "x", '0', form, {}}}));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "error: stream did not contain valid UTF-8\n");
            EXPECT_FALSE(fs::exists(home.path() / dir));
        }
    }
}

}  // namespace
}  // namespace cv::e2e::archive_names_test

// The path every list command takes: 100 pages of 1,000 items from the fake server (real loopback
// HTTP through the transport), each page read as a reply record, then the table made page by page
// and the JSON output of the kept pages. Reports the time of each and the peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvalctl/console.hpp"
#include "corvalctl/transport.hpp"
#include "cv-commands/api/client.hpp"
#include "cv-commands/api/pages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/view.hpp"
#include "testing/fake_server.hpp"

namespace {

using nlohmann::json;

constexpr int kPages = 100;
constexpr int kPageSize = 1000;

// The fake server with the rollout listing, its pages made once.
struct Listing {
    cv::testing::FakeServer server;
    std::vector<std::string> pages;
    std::shared_ptr<cv::shell::HttpTransport> api;

    Listing() {
        for (int p = 0; p < kPages; ++p) {
            json items = json::array();
            for (int i = 0; i < kPageSize; ++i) {
                const int n = p * kPageSize + i;
                items.push_back(json{
                    {"id", "ro-" + std::to_string(n)},
                    {"number", n},
                    {"state", n % 3 == 0 ? "running" : "succeeded"},
                    {"change_set", {{"number", n / 7}}},
                    {"created_at", "2024-05-01T12:34:56.123456Z"},
                    {"title", "Rollout of the Telegraf inputs to the web tier, part " + std::to_string(n)}});
            }
            json page{{"items", std::move(items)}, {"total", kPages * kPageSize}};
            page["next_cursor"] = p + 1 < kPages ? json("page " + std::to_string(p + 1)) : json(nullptr);
            pages.push_back(page.dump());
        }
        server.route("GET", "/api/v1/rollouts", [this](const cv::testing::RecordedRequest& r) {
            const auto at = r.target.find("cursor=page%20");
            const int p = at == std::string::npos ? 0 : std::stoi(r.target.substr(at + 14));
            return cv::testing::Reply::json(200, pages.at(static_cast<std::size_t>(p)));
        });
        api = cv::shell::build_http_transport(server.base_url(), "crv_bench", std::nullopt);
    }
};

Listing& listing() {
    static Listing l;
    return l;
}

const cv::commands::Column kColumns[] = {{"ID", "id"},
                                         {"STATE", "state"},
                                         {"CHANGE SET", "/change_set/number"},
                                         {"CREATED", "created_at"},
                                         {"TITLE", "title"}};

// Walks every page, handing each item to the table's rows.
cv::commands::CellTable table_rows() {
    const cv::commands::ListingTable table = cv::commands::json_columns_table(kColumns);
    cv::commands::CellTable rows;
    cv::commands::for_each_page(
        *listing().api, "/api/v1/rollouts", {},
        [&](const cv::commands::Record& page) { table.add_rows(page["items"], rows); });
    if (rows.size() != static_cast<std::size_t>(kPages * kPageSize))
        throw std::runtime_error("short listing");
    return rows;
}

void BM_PagesToRows(benchmark::State& state) {
    listing();  // the pages are made once, outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(table_rows());
    state.counters["items"] = kPages * kPageSize;
}

void BM_WriteTable(benchmark::State& state) {
    const cv::commands::CellTable rows = table_rows();
    const std::vector<std::string_view> headers = {"ID", "STATE", "CHANGE SET", "CREATED", "TITLE"};
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto out = cv::shell::make_fd_writer(null_fd, /*line_buffered=*/true);
    for (auto _ : state) {
        cv::commands::write_table(*out, headers, rows, cv::commands::CellForm::bytes);
        out->flush();
    }
    out.reset();
    ::close(null_fd);
}

// The rows with titles that end in accented letters, CJK, an emoji and a flag.
cv::commands::CellTable with_wide_titles(const cv::commands::CellTable& rows) {
    cv::commands::CellTable out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t last = rows.first_cell(r + 1) - 1;
        for (std::size_t i = rows.first_cell(r); i < last; ++i) out.add_cell(rows.cell(i));
        out.add_cell(std::string(rows.cell(last)) +
                     " Gr\u00f6\u00dfe \u540d\u524d \U0001F680\U0001F1EB\U0001F1F7");
        out.end_row();
    }
    return out;
}

// The same table onto a terminal: cells made terminal-safe before the columns are measured, then
// through the terminal's writer. With `CellForm::bytes` (argument 0) the cells go unescaped to the
// writer, which escapes after the columns were measured: the way tables reached a terminal before.
// Argument 2: terminal-safe cells whose titles are not all ASCII.
void BM_WriteTableToTerminal(benchmark::State& state) {
    const cv::commands::CellTable rows = state.range(0) == 2 ? with_wide_titles(table_rows()) : table_rows();
    const std::vector<std::string_view> headers = {"ID", "STATE", "CHANGE SET", "CREATED", "TITLE"};
    const auto form = state.range(0) == 0 ? cv::commands::CellForm::bytes : cv::commands::CellForm::terminal;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto out = cv::shell::make_terminal_writer(cv::shell::make_fd_writer(null_fd, /*line_buffered=*/true),
                                               cv::commands::TerminalCharset::utf8);
    for (auto _ : state) {
        cv::commands::write_table(*out, headers, rows, form);
        out->flush();
    }
    out.reset();
    ::close(null_fd);
}

// The pages kept as received, then printed as the one reply they stand for, as `rollout list -o
// json` runs them.
void BM_PagesToJson(benchmark::State& state) {
    listing();
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto out = cv::shell::make_fd_writer(null_fd, /*line_buffered=*/true);
    for (auto _ : state) {
        cv::commands::read_listing_pages(*listing().api, "/api/v1/rollouts").print_json(*out);
        out->flush();
    }
    out.reset();
    ::close(null_fd);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_PagesToRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteTable)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteTableToTerminal)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PagesToJson)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

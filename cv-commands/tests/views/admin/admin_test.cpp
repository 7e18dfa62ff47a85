/*
 * Pins the exact text that the admin views write for canned JSON replies. Each check hands
 * view_text a printer and a JSON string and compares the whole output, padding included, so a
 * renamed header or a shifted column fails here. The checks share no state and can run in any
 * order.
 */
#include "cv-commands/views/admin/admin.hpp"

#include <gtest/gtest.h>

#include "cv-commands/tests/views/view_capture.hpp"

namespace cv::commands {
namespace {

using namespace test;

// Whether a time loses its fraction depends on the table and member: ts and review_due keep it,
// while expires_at, last_used_at and created_at are cut to whole seconds.
TEST(AdminViews, TablesKeepOrShortenTimesByFieldName) {
    EXPECT_EQ(view_text(listing_view<audit_events_table>,
                        R"({"items":[{"seq":1,"ts":"2024-05-01T10:00:00.123Z","action":"x"}]})"),
              "SEQ  TIME                      ACTOR  ACTION  OBJECT  ID  DETAILS\n"
              "1    2024-05-01T10:00:00.123Z  -      x       -       -   -\n");
    EXPECT_EQ(
        view_text(
            print_token_list,
            R"({"items":[{"id":"t","expires_at":"2024-05-01T10:00:00.1Z","last_used_at":"2024-05-02T10:00:00.1Z","revoked":false}]})"),
        "ID  NAME  PREFIX  OWNER  ROLES  EXPIRES               LAST USED             REVOKED\n"
        "t   -     -       -      -      2024-05-01T10:00:00Z  2024-05-02T10:00:00Z  no\n");
    EXPECT_EQ(
        view_text(print_role_bindings,
                  R"({"items":[{"id":"b","scope":{"all":true},"review_due":"2024-05-01T10:00:00.1Z"}]})"),
        "ID  SUBJECT  SUBJECT ID  ROLE  SCOPE    EXPIRES  EXPIRED  REVIEW DUE              REVIEWED\n"
        "b   -        -           -     all=yes  -        -        2024-05-01T10:00:00.1Z  -\n");
    EXPECT_EQ(view_text(print_mcp_grants, R"({"items":[{"id":"g","created_at":"2024-05-01T10:00:00.1Z"}]})"),
              "ID  CLIENT  USER  ROLES  CONNECTED             LAST USED  EXPIRES\n"
              "g   -       -     -      2024-05-01T10:00:00Z  -          -\n");
}

TEST(AdminViews, TeamTenantAndObjectDetails) {
    EXPECT_EQ(view_text(print_team_detail, R"({"slug":"ops","display_name":"Ops"})"),
              "team:        ops\nname:        Ops\nsource:      -\nexternal id: -\nid:          -\n\n"
              "MEMBER  SUBJECT  EMAIL  ID\n");
    // Usage and limits are joined by key: hosts is in both and gives "3 / 10", agents has only a
    // limit and gives "- / 50".
    EXPECT_EQ(
        view_text(
            print_tenant_detail,
            R"({"slug":"acme","state":"active","usage":{"hosts":3},"limits":{"agents":50,"hosts":10}})"),
        "tenant: acme (-)\nstate:  active\nhosts:  3 / 10\nagents: - / 50\n");
    EXPECT_EQ(view_text(print_tenant_detail, R"({"slug":"acme","display_name":"Acme"})"),
              "tenant: acme (Acme)\nstate:  -\n");
    // Fields come out in key order, a before b, whatever order the reply has.
    EXPECT_EQ(view_text(print_object_fields, R"({"b":[1,2],"a":true})"), "a: yes\nb: 1,2\n");
    EXPECT_EQ(view_text(print_object_fields, "{}"), "");
    // A reply that is not an object writes nothing.
    EXPECT_EQ(view_text(print_object_fields, "[1]"), "");
}

}  // namespace
}  // namespace cv::commands

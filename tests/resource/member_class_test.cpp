/*
 * Checks sw::classify_member on a table of archive keys, each paired with the role it must get,
 * and requires a reason for exactly the refused ones. Also checks that sw::member_key drops a
 * single leading "./".
 */
#include <gtest/gtest.h>

#include <string>

#include "sw/payload_layout.h"

namespace {

// How root mode takes each member: only plain names straight in the work directory are written,
// a name holding "libstdc" is a runtime library, and every other member is refused with a reason.
TEST(MemberClass, OnlyPlainNamesInTheWorkDirAreWritten) {
    using role = sw::member_role;
    struct Case {
        const char* key;
        role taken;
    };
    // "..x" is a plain name and is written. The prefix match is exact and case-sensitive. A
    // "libstdc" name counts as runtime only when it sits straight in the directory, not in "sub/".
    const Case cases[] = {
        {"VirdPlugin.Installer/rivurazavo-zuzid-ero", role::installer},
        {"VirdPlugin.Installer/libstdc++.so.6", role::runtime},
        {"VirdPlugin.Installer/libstdc++.so.6.0.30", role::runtime},
        {"VirdPlugin.Installer/..x", role::installer},
        {"VirdPlugin.Installer/sub/tool", role::refused},
        {"VirdPlugin.Installer/sub/libstdc++.so.6", role::refused},
        {"VirdPlugin.Installer/", role::refused},
        {"VirdPlugin.Installer", role::refused},
        {"installer", role::refused},
        {"libstdc++.so.6", role::refused},
        {"etc/passwd", role::refused},
        {"/etc/passwd", role::refused},
        {"VirdPlugin.Installer/../../etc/passwd", role::refused},
        {"VirdPlugin.Installer/./x", role::refused},
        {"VirdPlugin.Installer/sub/../x", role::refused},
        {"VirdPlugin.Installer/sub/", role::refused},
        {"VirdPlugin.Installer//x", role::refused},
        {"VirdPlugin.Installer/x/..", role::refused},
        {"VirdPlugin.Installer/..", role::refused},
        {"VirdPlugin.InstallerX/x", role::refused},
        {"virdplugin.installer/x", role::refused},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.key);
        const sw::member_class taken = sw::classify_member(row.key);
        EXPECT_EQ(taken.role, row.taken);
        // A refusal always carries a reason and a written role never does. The reason is printed
        // when this check fails.
        EXPECT_EQ(taken.reason.empty(), row.taken != role::refused) << taken.reason;
    }
    EXPECT_EQ(sw::member_key("./VirdPlugin.Installer/setup"), "VirdPlugin.Installer/setup");
    EXPECT_EQ(sw::member_key("VirdPlugin.Installer/setup"), "VirdPlugin.Installer/setup");
    // Only one leading "./" is dropped, so "././x" becomes "./x".
    EXPECT_EQ(sw::member_key("././x"), "./x");
}

}  // namespace

#include "sw/script_interpreter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The interpreter as the kernel reads it from the "#!" line: blanks before it skipped, ended by a
// blank, a tab or the line's end; a carriage return stays part of the name and is told apart.
TEST(InterpreterLine, TakesTheInterpreterAsTheKernelDoes) {
    struct Case {
        const char* name;
        std::string head;
        std::optional<std::string> interpreter;
        bool carriage_return;
    };
    const Case cases[] = {
        {"plain", "#!/bin/sh\necho\n", "/bin/sh", false},
        {"blanks and an argument", "#! \t/usr/bin/env  python3 -u\n", "/usr/bin/env", false},
        {"no line end", "#!/bin/bash", "/bin/bash", false},
        {"carriage return", "#!/bin/sh\r\n", "/bin/sh\r", true},
        {"carriage return after an argument", "#!/bin/sh -e\r\n", "/bin/sh", true},
        {"relative", "#!interp\n", "interp", false},
        {"nothing named", "#!  \n", "", false},
        {"past the kernel's 256 bytes", "#!/" + std::string(300, 'a'), "/" + std::string(253, 'a'),
         false},
        {"not a script",
         std::string("\x7f"
                     "ELF",
                     4),
         std::nullopt, false},
        {"empty", "", std::nullopt, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto line = sw::parse_interpreter_line(row.head);
        ASSERT_EQ(line.has_value(), row.interpreter.has_value());
        if (!line) continue;
        EXPECT_EQ(line->interpreter, *row.interpreter);
        EXPECT_EQ(line->ends_in_carriage_return, row.carriage_return);
    }
}

// What cannot be vouched for is named; the system's own shell, reached through whatever links the
// system has (/bin on a merged /usr), is root's alone. The folders and links that others can
// change are tried in the sandbox (faults.open_interpreter_is_not_started,
// pack.interpreter_owners).
TEST(InterpreterLine, ChangeableByOthersNamesWhatCannotBeVouchedFor) {
    EXPECT_EQ(sw::find_changeable_by_others("interp"), "interp is not an absolute path");
    EXPECT_EQ(sw::find_changeable_by_others(""), " is not an absolute path");
    EXPECT_EQ(sw::find_changeable_by_others("/no/such/interp"), "/no cannot be examined");
    EXPECT_EQ(sw::find_changeable_by_others("/bin/sh"), "");
    EXPECT_EQ(sw::find_changeable_by_others("/bin/../bin/./sh"), "");
}

}  // namespace

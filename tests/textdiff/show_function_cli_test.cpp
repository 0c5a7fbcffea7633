// show_function_cli_test.cpp - `seam --diff --show-function`: the line after each hunk header's
// closing "@@" is the one GNU diff -p picks, on C, Python and shell fragments (GNU diff run as a
// separate program, skipped where it is not installed), and `seam --patch` and GNU patch read
// such headers back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct fragment {
    const char *name;
    std::string a;
    std::string b;
};

std::string lines(int from, int to, const char *indent) {
    std::string text;
    for (int i = from; i <= to; i++)
        text += indent + std::string("step(") + std::to_string(i) + ");\n";
    return text;
}

std::vector<fragment> fragments() {
    std::string const c_head = "/* a comment */\n#include <stdio.h>\n\nstatic int count;\n\n";
    std::string const long_name =
        "static unsigned long long a_rather_long_function_name(int first, int second)\n";
    return {
        {"c body", c_head + "int f(void)\n{\n" + lines(1, 9, "    ") + "}\n",
         c_head + "int f(void)\n{\n" + lines(1, 4, "    ") + "    changed();\n" +
             lines(6, 9, "    ") + "}\n"},
        {"c first lines", "int x;\nint y;\n" + lines(1, 6, ""),
         "int x;\nint z;\n" + lines(1, 6, "")},
        {"c long name cut", long_name + "{\n" + lines(1, 9, "    ") + "}\n",
         long_name + "{\n" + lines(1, 5, "    ") + lines(7, 9, "    ") + "}\n"},
        {"c blanks at the cut",
         "int g(void)                                      x\n{\n" + lines(1, 9, "\t") + "}\n",
         "int g(void)                                      x\n{\n" + lines(1, 5, "\t") + "}\n"},
        {"c trailing blanks", "int h(void) \t \n{\n" + lines(1, 9, "  ") + "}\n",
         "int h(void) \t \n{\n" + lines(1, 8, "  ") + "  last();\n}\n"},
        {"c preprocessor and labels",
         "int k(void)\n{\n#if A\n" + lines(1, 6, " ") + "done:\n" + lines(7, 12, " ") +
             "#endif\n}\n",
         "int k(void)\n{\n#if A\n" + lines(1, 6, " ") + "done:\n" + lines(7, 10, " ") +
             " other();\n" + lines(12, 12, " ") + "#endif\n}\n"},
        {"c two hunks",
         "int p(void)\n{\n" + lines(1, 4, "  ") + "}\nint q(void)\n{\n" + lines(5, 20, "  ") +
             "}\n",
         "int p(void)\n{\n" + lines(1, 3, "  ") + "  x();\n}\nint q(void)\n{\n" +
             lines(5, 18, "  ") + "  y();\n" + lines(20, 20, "  ") + "}\n"},
        {"crlf", "int r(void)\r\n{\r\n  a();\r\n  b();\r\n  c();\r\n  d();\r\n  e();\r\n}\r\n",
         "int r(void)\r\n{\r\n  a();\r\n  b();\r\n  c();\r\n  D();\r\n  e();\r\n}\r\n"},
        {"python method",
         "import os\n\nclass Box:\n    def size(self):\n" + lines(1, 8, "        ") +
             "\n    def name(self):\n" + lines(9, 16, "        "),
         "import os\n\nclass Box:\n    def size(self):\n" + lines(1, 8, "        ") +
             "\n    def name(self):\n" + lines(9, 13, "        ") + "        other()\n" +
             lines(15, 16, "        ")},
        {"python top level", "def run():\n    pass\n\n_private = 1\n" + lines(1, 8, ""),
         "def run():\n    pass\n\n_private = 1\n" + lines(1, 5, "") + "more()\n" + lines(6, 8, "")},
        {"shell", "#!/bin/sh\nset -e\n\nbuild() {\n" + lines(1, 9, "    ") + "}\n",
         "#!/bin/sh\nset -e\n\nbuild() {\n" + lines(1, 6, "    ") + "    make\n" +
             lines(7, 9, "    ") + "}\n"},
        {"shell dollar", "# setup\n$PREFIX/bin/tool\n  a\n  b\n  c\n  d\n  e\n  f\n",
         "# setup\n$PREFIX/bin/tool\n  a\n  b\n  c\n  D\n  e\n  f\n"},
    };
}

// The hunk header lines of a diff, in order.
std::vector<std::string> headers(const std::string &diff) {
    std::vector<std::string> found;
    for (const std::string &line : split_text(diff)) {
        if (line.rfind("@@ ", 0) == 0) found.push_back(line);
    }
    return found;
}

bool have(const char *program) {
    return access(program, X_OK) == 0;
}

TEST(ShowFunctionTest, EachHunkShowsTheLineThatGnuDiffPicks) {
    if (!have("/usr/bin/diff")) GTEST_SKIP() << "GNU diff is not installed";
    for (const fragment &f : fragments()) {
        temp_dir dir;
        std::string const a = dir.write("a", f.a);
        std::string const b = dir.write("b", f.b);
        for (const char *mode : {"--show-function", "--readable"}) {
            std::vector<std::string> args = {"--diff", "--show-function", a, b};
            if (std::string(mode) == "--readable") args.insert(args.begin() + 1, mode);
            run_result const seam = run_seam(args);
            ASSERT_EQ(seam.status, 0) << f.name;
            run_result const gnu =
                run_script("/usr/bin/diff -u -p '" + a + "' '" + b + "'; test $? -eq 1");
            ASSERT_EQ(gnu.status, 0) << f.name;
            EXPECT_EQ(headers(seam.out), headers(gnu.out)) << f.name << "\n" << seam.out;
        }
    }
}

TEST(ShowFunctionTest, TheLineIsCutAndStrippedAndNothingFollowsWithoutOne) {
    std::vector<fragment> const all = fragments();
    struct {
        size_t index;
        std::vector<std::string> expected;
    } const cases[] = {
        {0, {"@@ -9,7 +9,7 @@ int f(void)\n"}},
        {1, {"@@ -1,5 +1,5 @@\n"}},
        {2, {"@@ -5,7 +5,6 @@ static unsigned long long a_rather_long_\n"}},
        {3, {"@@ -5,8 +5,4 @@ int g(void)\n"}},
        {7, {"@@ -3,6 +3,6 @@ int r(void)\n"}},
        {8, {"@@ -17,6 +17,6 @@ class Box:\n"}},
    };
    for (const auto &c : cases) {
        temp_dir dir;
        run_result const r = run_seam({"--diff", "--show-function", dir.write("a", all[c.index].a),
                                       dir.write("b", all[c.index].b)});
        EXPECT_EQ(headers(r.out), c.expected) << all[c.index].name;
    }
}

TEST(ShowFunctionTest, SeamAndGnuPatchReadTheHeadersBack) {
    for (const fragment &f : fragments()) {
        temp_dir dir;
        std::string const a = dir.write("a", f.a);
        run_result const diff = run_seam({"--diff", "--show-function", a, dir.write("b", f.b)});
        std::string const patch = dir.write("d", diff.out);
        run_result const applied = run_seam({"--patch", a, patch});
        EXPECT_EQ(applied.status, 0) << f.name;
        EXPECT_EQ(applied.out, f.b) << f.name;
        if (!have("/usr/bin/patch")) continue;
        dir.write("d2", "--- a\n+++ b\n" + diff.out);
        run_result const gnu =
            run_script("cd '" + dir.root() + "' && /usr/bin/patch -s -f -o out a < d2 && cat out");
        EXPECT_EQ(gnu.status, 0) << f.name;
        EXPECT_EQ(gnu.out, f.b) << f.name;
    }
}

}  // namespace

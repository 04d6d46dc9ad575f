// The fixture table of the classifier: small files in every language with
// their lines' kinds worked out by hand. Shared by the classifier's tests
// and the comparison with cloc.

#ifndef ZEMB_TESTS_SOURCE_LANGUAGE_CASES_H_
#define ZEMB_TESTS_SOURCE_LANGUAGE_CASES_H_

#include <cstdint>
#include <ostream>

namespace zemb::testing {

struct Counts {
  std::int64_t code = 0;
  std::int64_t comment = 0;
  std::int64_t blank = 0;
  bool operator==(const Counts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{code " << c.code << ", comment " << c.comment << ", blank "
             << c.blank << "}";
}

struct Case {
  const char* language;
  const char* text;
  Counts expected;
};

// One case per language at least; each line's class is worked out by hand
// in the comment after it (C code, M comment, B blank). Every case also
// runs with CRLF line ends, without its final LF, and fed in pieces cut at
// every place (see the test).
inline const Case kCases[] = {
    {"C",
     "/* head */\n"                      // M
     "int a; // x\n"                     // C
     "\n"                                // B
     "  \t \n"                           // B
     "char *s = \"/* no */ \\\" //\";\n" // C marker and escaped quote in a string
     "x = 1; /* open\n"                  // C block comment opening mid-line
     " still */\n"                       // M
     "c = '\"'; // q\n"                  // C
     "// end\n",                         // M
     {4, 3, 2}},
    {"C",
     "#define X 1 \\\n"     // C
     "\n"                  // C spliced to the line before
     "int a;\n"            // C
     "// c \\\n"           // M
     "still\n"             // M the comment goes on
     "#define Y \\\n"      // C
     "  /* c */ \\\n"      // C the backslash continues code
     "/* d */\\\n"         // C
     "\n",                 // C spliced to a code line
     {7, 2, 0}},
    {"C++",
     "#include <x> // inc\n"             // C
     "auto s = R\"x(/* not */ \")x\";\n" // C raw string
     "auto t = R\"(\n"                   // C
     "// inside raw\n"                   // C
     ")\";\n"                            // C
     "/* a */ int b; /* c */\n"          // C
     "/*\n"                              // M
     "   \n"                             // B
     "*/\n",                             // M
     {6, 2, 1}},
    {"C#",
     "var p = @\"C:\\dir\\\" + \"x\"; // c\n"  // C verbatim string
     "var q = @\"a \"\"/*\"\" b\";\n"          // C doubled quotes
     "/* block */\n"                           // M
     "var r = \"\"\"\n"                        // C raw string
     "  // not a comment\n"                    // C
     "  \"\"\";\n"                             // C
     "// done\n",                              // M
     {5, 2, 0}},
    {"Objective-C",
     "#import <Foundation/Foundation.h>\n"  // C
     "NSString *s = @\"// not\";\n"         // C
     "/* c */\n"                            // M
     "\n"                                   // B
     "@end // x\n",                         // C
     {3, 1, 1}},
    {"Java",
     "String s = \"a\\\"b // c\";\n"  // C
     "String t = \"\"\"\n"            // C text block
     "   /* in text block */\n"       // C
     "   \"\"\";\n"                   // C
     "/** doc\n"                      // M
     " * more */\n"                   // M
     "int x; // y\n",                 // C
     {5, 2, 0}},
    {"Kotlin",
     "/* outer /* inner */ still comment */\n"  // M nested
     "val s = \"\"\" // raw \\\"\"\"\n"         // C raw string, no escapes
     "val c = '\"' // q\n"                      // C
     "/*\n"                                     // M
     "  /* nested */\n"                         // M
     "  still */\n"                             // M
     "fun f() = 1\n",                           // C
     {3, 4, 0}},
    {"Scala",
     "val s = \"/* no */\"\n"          // C
     "/* a /* b */ c */\n"             // M nested
     "val sym = 'a'\n"                 // C
     "def f[A](x: A) = x\n"            // C
     "val q = \"\"\" \"// raw\" \"\"\"\n"  // C
     "// end\n",                       // M
     {4, 2, 0}},
    {"Groovy",
     "def s = '''// not\n"    // C
     "still in string'''\n"   // C
     "def t = \"x\" /* c */\n"  // C
     "// line\n",             // M
     {3, 1, 0}},
    {"JavaScript",
     "const a = `template // not\n"   // C
     "${x} /* not */ end`;\n"         // C
     "const b = 'it\\'s // no';\n"    // C
     "/* mid */ f(); /* open\n"       // C
     "close */\n"                     // M
     "// c\n",                        // M
     {4, 2, 0}},
    {"TypeScript",
     "let s: string = \"//\";\n"  // C
     "/**\n"                      // M
     " * @param x\n"              // M
     " */\n"                      // M
     "\n"                         // B
     "let t = `a`; // c\n",       // C
     {2, 3, 1}},
    {"Python",
     "#!/usr/bin/env python3\n"       // C the #! line
     "\"\"\"Module docstring\n"       // M docstring
     "with # inside\"\"\"\n"          // M
     "x = \"\"\"not a docstring\"\"\"\n"  // C
     "def f():\n"                     // C
     "    '''doc'''\n"                // M
     "    return \"#\" + 'a\\'#'\n"   // C
     "\n"                             // B
     "# end\n",                       // M
     {4, 4, 1}},
    {"Ruby",
     "# c\n"                // M
     "=begin\n"             // M
     "x = 1\n"              // M
     "=end\n"               // M
     "s = \"#{a} # in\"\n"  // C
     "t = 'a' # tail\n",    // C
     {2, 4, 0}},
    {"PHP",
     "<?php\n"                   // C
     "// one\n"                  // M
     "# two\n"                   // M
     "/* three */\n"             // M
     "$s = \"a # b // c\";\n"    // C
     "echo $s; # tail\n",        // C
     {3, 3, 0}},
    {"Perl",
     "#!/usr/bin/perl\n"     // C
     "my $s = \"# no\";\n"   // C
     "\n"                    // B
     "=pod\n"                // M
     "text\n"                // M
     "=cut\n"                // M
     "print $#a; # c\n",     // C
     {3, 3, 1}},
    {"Perl",
     "print 1;\n"   // C
     "__END__\n"    // M the code ends
     "some data\n"  // M
     "=cut\n",      // M
     {1, 3, 0}},
    {"Lua",
     "-- line\n"                  // M
     "--[[ block\n"               // M
     "still ]]\n"                 // M
     "--[==[ level\n"             // M
     "]] not yet ]==]\n"          // M
     "local s = [[ -- not ]]\n"   // C
     "local t = \"--\" -- c\n"    // C
     "a[b[1]] = 2\n",             // C
     {3, 5, 0}},
    {"R",
     "# c\n"             // M
     "x <- \"# no\"\n"   // C
     "y <- 'a\\'#'\n"    // C
     "\n",               // B
     {2, 1, 1}},
    {"Julia",
     "#= outer #= inner =# still =#\n"  // M nested
     "x = \"#= no =#\"\n"               // C
     "s = \"\"\"\n"                     // C
     "# not a comment\n"                // C
     "\"\"\"\n"                         // C
     "y = x' # transpose\n"             // C
     "c = 'a' # char\n",                // C
     {6, 1, 0}},
    {"Go",
     "// Package x\n"            // M
     "s := `raw \\ // not\n"     // C raw string
     "still`\n"                  // C
     "r := '\"'\n"               // C
     "t := \"a\\\"b\" /* c */\n" // C
     "/* mid */ x++\n",          // C
     {5, 1, 0}},
    {"Rust",
     "/* outer /* inner */ still */\n"      // M nested
     "let s = r#\"raw \"// no\" \"#;\n"     // C raw string
     "let t = r\"c:\\\";\n"                 // C
     "let u = \"a\\\"//b\";\n"              // C
     "fn f<'a>(x: &'a str) {}\n"            // C lifetimes
     "let c = '\"'; // q\n"                 // C
     "let br = br##\"x\"#y\"##;\n"          // C
     "/// doc\n",                           // M
     {6, 2, 0}},
    {"Swift",
     "/* a /* b */ c */\n"  // M
     "let s = \"\"\"\n"     // C
     "  // in\n"            // C
     "  \"\"\"\n"           // C
     "let t = \"\\\"//\"\n" // C
     "// x\n",              // M
     {4, 2, 0}},
    {"Zig",
     "// c\n"                    // M
     "const s =\n"               // C
     "    \\\\ line // not\n"    // C multi-line string line
     "    \\\\ more\n"           // C
     ";\n"                       // C
     "const t = \"a\\\"//\";\n", // C
     {5, 1, 0}},
    {"Dart",
     "/* a /* b */ */\n"     // M
     "var s = '''// no\n"    // C
     "''';\n"                // C
     "var t = \"x\"; // c\n",  // C
     {3, 1, 0}},
    {"Haskell",
     "{- a {- b -} c -}\n"          // M
     "main = putStrLn \"-- no\"\n"  // C
     "f x' = x' -- c\n"             // C
     "-- end\n",                    // M
     {2, 2, 0}},
    {"OCaml",
     "(* a (* b *) c *)\n"      // M
     "let s = \"(* no *)\"\n"   // C
     "let f 'a = 1\n"           // C
     "(*\n"                     // M
     "*)\n",                    // M
     {2, 3, 0}},
    {"F#",
     "// c\n"                       // M
     "(* a (* b *) *)\n"            // M
     "let s = \"\"\" \"// no\" \"\"\"\n"  // C
     "let t = \"a\\\"(*\"\n",       // C
     {2, 2, 0}},
    {"Elixir",
     "# c\n"                   // M
     "@doc \"\"\"\n"           // C
     "# in heredoc\n"          // C
     "\"\"\"\n"                // C
     "x = \"#{y} # no\"\n",    // C
     {4, 1, 0}},
    {"Erlang",
     "% c\n"              // M
     "X = \"% no\",\n"    // C
     "Y = $\",\n"         // C character literal
     "Z = 'a%b'. % q\n",  // C
     {3, 1, 0}},
    {"Clojure",
     "; c\n"                  // M
     "(def s \"; no\")\n"     // C
     "(def c \\;)\n"          // C character literal
     ";; end\n",              // M
     {2, 2, 0}},
    {"Lisp",
     ";; c\n"                  // M
     "#| a #| b |# c |#\n"     // M nested
     "(setq s \"; no\")\n",    // C
     {1, 2, 0}},
    {"Scheme",
     "#| x |#\n"                  // M
     "(define s \"a\\\"; b\")\n"  // C
     "; end\n",                   // M
     {1, 2, 0}},
    {"Fortran",
     "C comment\n"                 // M
     "c also\n"                    // M
     "* star\n"                    // M
     "      PROGRAM P\n"           // C
     "      X = 'A''!B' ! c\n"     // C
     "! bang\n",                   // M
     {2, 4, 0}},
    {"Fortran Free Form",
     "! c\n"                    // M
     "program p\n"              // C
     "  s = \"a\"\"!b\" ! q\n"  // C
     "call x\n",                // C
     {3, 1, 0}},
    {"Assembly",
     "; c\n"                     // M
     "# hash\n"                  // M
     "mov eax, 1 ; tail\n"       // C
     "/* block */\n"             // M
     "msg: .ascii \"; no\"\n",   // C
     {2, 3, 0}},
    {"Shell",
     "#!/bin/sh\n"              // C
     "echo \"# no\" # yes\n"    // C
     "echo ${#x} $#\n"          // C
     "s='a # b\n"               // C
     "# still string'\n"        // C
     "  # c\n",                 // M
     {5, 1, 0}},
    {"PowerShell",
     "# c\n"                // M
     "<# block\n"           // M
     "#>\n"                 // M
     "$s = \"a`\"#b\"\n"    // C backtick escape
     "$t = 'x''#'\n",       // C
     {2, 3, 0}},
    {"SQL",
     "-- c\n"                       // M
     "SELECT 'a''--b' FROM t;\n"    // C
     "/* x */ SELECT 1;\n"          // C
     "/*\n"                         // M
     "*/\n",                        // M
     {2, 3, 0}},
    {"HTML",
     "<!-- c -->\n"             // M
     "<p>a</p> <!-- t -->\n"    // C
     "<!--\n"                   // M
     "  <p>x</p>\n"             // M
     "-->\n",                   // M
     {1, 4, 0}},
    {"CSS",
     "/* c */\n"                              // M
     "a::after { content: \"/* no */\"; }\n", // C
     {1, 1, 0}},
    {"SCSS",
     "// c\n"            // M
     "$x: \"// no\";\n"  // C
     "/* b */\n",        // M
     {1, 2, 0}},
    {"XML",
     "<?xml version=\"1.0\"?>\n"  // C
     "<!-- c -->\n"               // M
     "<a/> <!-- t\n"              // C
     "-->\n",                     // M
     {2, 2, 0}},
    {"YAML",
     "# c\n"            // M
     "a: \"# no\"\n"    // C
     "b: x # tail\n"    // C
     "c: it's # t\n",   // C
     {3, 1, 0}},
    {"TOML",
     "# c\n"          // M
     "a = \"# no\"\n" // C
     "b = \"\"\"\n"   // C
     "# in string\n"  // C
     "\"\"\"\n",      // C
     {4, 1, 0}},
    {"JSON",
     "{\n"                 // C
     "  \"a\": \"// no\"\n"  // C
     "  \n"                // B
     "}\n",                // C
     {3, 0, 1}},
    {"INI",
     "; c\n"                    // M
     "# h\n"                    // M
     "[s]\n"                    // C
     "k = v ; not a comment\n", // C
     {2, 2, 0}},
    {"Markdown",
     "# Title\n"      // C
     "\n"             // B
     "<!-- x -->\n",  // C
     {2, 0, 1}},
    {"reStructuredText",
     "Title\n"        // C
     "=====\n"        // C
     "\n"             // B
     ".. comment\n",  // M
     {2, 1, 1}},
    {"TeX",
     "% c\n"             // M
     "50\\% done % t\n"  // C
     "\\section{x}\n",   // C
     {2, 1, 0}},
    {"Makefile",
     "# c\n"                   // M
     "all: ; echo \\# no\n"    // C
     "\t@echo x # t\n",        // C
     {2, 1, 0}},
    {"CMake",
     "# c\n"                        // M
     "#[[ block\n"                  // M
     "]]\n"                         // M
     "#[=[ b ]] ]=]\n"              // M
     "set(X \"# no\")\n"            // C
     "message([[ # raw ]])\n",      // C
     {2, 4, 0}},
    {"Dockerfile",
     "# c\n"               // M
     "FROM x\n"            // C
     "RUN echo a # b\n",   // C
     {2, 1, 0}},
    {"Protocol Buffers",
     "// c\n"                  // M
     "syntax = \"proto3\";\n"  // C
     "/* b */\n"               // M
     "string s = 1; // t\n",   // C
     {2, 2, 0}},
    {"Vim Script",
     "\" c\n"                      // M
     "let s = \"a\\\"b\" \" tail\n"  // C
     "  \" indented\n"             // M
     "let t = 'it''s'\n",          // C
     {2, 2, 0}},
    {"Text",
     "hello // not\n"  // C
     "\n"              // B
     "# no\n",         // C
     {2, 0, 1}},
    {"Verilog",
     "// c\n"                  // M
     "module m; /* b */\n"     // C
     "assign s = \"//\";\n",   // C
     {2, 1, 0}},
};

}  // namespace zemb::testing

#endif  // ZEMB_TESTS_SOURCE_LANGUAGE_CASES_H_

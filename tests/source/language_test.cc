/*
 * Checks how a language is found for a file and how the table of languages is read from text. Two
 * helpers ask the built-in table by path or by first line and turn the resulting id into a name,
 * with Other standing for no match. The parser is tried on small tables of its own, first on
 * faulty ones with their exact messages, then on one row that uses all the columns.
 */
#include "source/language.h"

#include <gtest/gtest.h>

#include <string>

namespace zemb {
namespace {

std::string ByPath(std::string_view path) {
  const LanguageTable& table = LanguageTable::Builtin();
  bool by_content = false;
  return std::string(table.Name(table.ByPath(path, &by_content)));
}

std::string ByFirstLine(std::string_view text) {
  const LanguageTable& table = LanguageTable::Builtin();
  return std::string(table.Name(table.ByFirstLine(text)));
}

TEST(LanguageTableTest, BuiltinTableReads) {
  LanguageTable table;
  std::string error;
  const LanguageTable& builtin = LanguageTable::Builtin();
  // A lower bound, so that languages can be added without touching the test.
  EXPECT_GE(builtin.languages().size(), 50u);
  EXPECT_EQ(builtin.Name(kOtherLanguage), "Other");
  EXPECT_EQ(builtin.Find("Other"), kOtherLanguage);
}

TEST(LanguageTableTest, Detection) {
  // The order of lookup decides several of these: CMakeLists.txt matches as a whole name before
  // txt can make it Text, and a.C matches C exactly before lower case can make it C. In lib.tar.rs
  // the last extension counts.
  const struct {
    const char* path;
    const char* language;
  } cases[] = {
      // File names before extensions.
      {"a/Makefile", "Makefile"},
      {"GNUmakefile", "Makefile"},
      {"x/Dockerfile", "Dockerfile"},
      {"CMakeLists.txt", "CMake"},
      {"notes.txt", "Text"},
      {"README", "Text"},
      {"p/.bashrc", "Shell"},
      {"Rakefile", "Ruby"},
      {"Cargo.lock", "TOML"},
      // Extensions: exact first, then in lower case.
      {"a.c", "C"},
      {"a.C", "C++"},
      {"a.H", "C++"},
      {"a.PY", "Python"},
      {"a.Cpp", "C++"},
      {"a.s", "Assembly"},
      {"a.S", "Assembly"},
      {"lib.tar.rs", "Rust"},
      // The ambiguous ones (docs/languages.md).
      {"a.h", "C"},
      {"a.m", "Objective-C"},
      {"a.pl", "Perl"},
      {"a.ts", "TypeScript"},
      {"a.v", "Verilog"},
      // Neither.
      {"a.unknown", "Other"},
      {"dir.d/noext", "Other"},
      {".hidden", "Other"},
      {"x.", "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByPath(c.path), c.language) << c.path;
}

TEST(LanguageTableTest, OnlyFilesWithoutExtensionAskTheFirstLine) {
  const LanguageTable& table = LanguageTable::Builtin();
  bool by_content = false;
  table.ByPath("bin/tool", &by_content);
  EXPECT_TRUE(by_content);
  // The leading dot starts no extension, so a dot file with an unknown name is asked for its first
  // line too.
  table.ByPath("bin/.profilex", &by_content);
  EXPECT_TRUE(by_content);
  // The flag is still true from the calls above, so ByPath has to write false as well as true. The
  // unknown xyz below gives false too: having an extension is enough to leave the first line
  // unasked.
  table.ByPath("bin/tool.sh", &by_content);
  EXPECT_FALSE(by_content);
  table.ByPath("bin/tool.xyz", &by_content);
  EXPECT_FALSE(by_content);
}

TEST(LanguageTableTest, Shebangs) {
  // The interpreter is the last part of its path, with a version such as 3.11 ignored. After env,
  // options and assignments are passed over, so FOO=1 lua5.4 gives Lua, while env with nothing
  // after it gives Other.
  const struct {
    const char* line;
    const char* language;
  } cases[] = {
      {"#!/usr/bin/python3\nprint(1)\n", "Python"},
      {"#!/usr/bin/env python3.11\n", "Python"},
      {"#! /usr/bin/env -S python2 -u\n", "Python"},
      {"#!/usr/bin/env node\n", "JavaScript"},
      {"#!/bin/sh\n", "Shell"},
      {"#!/bin/bash -e\r\n", "Shell"},
      {"#!/usr/bin/env zsh", "Shell"},
      {"#!/usr/bin/perl -w\n", "Perl"},
      {"#!/usr/bin/env ruby\n", "Ruby"},
      {"#!/usr/bin/env FOO=1 lua5.4\n", "Lua"},
      {"#!/usr/bin/unknown\n", "Other"},
      {"#!\n", "Other"},
      {"#!/usr/bin/env\n", "Other"},
      {"# not a shebang python\n", "Other"},
      {"", "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByFirstLine(c.line), c.language) << c.line;
}

TEST(LanguageTableTest, ParseFaults) {
  // The first row has 8 fields instead of 9. A clash between two rows is reported at the later
  // one, and a text without any language is a fault that carries no line number.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"A\ta\t-\t-\t#\t-\tno\t-\n", "line 1: 9 columns separated by tabs expected, 8 found"},
      {"A\ta\t-\t-\t#\t-\tno\t-\t-\nB\ta\t-\t-\t#\t-\tno\t-\t-\n",
       "line 2: the extension a belongs to A already"},
      {"A\ta\t-\t-\t#\t/*\tno\t-\t-\n", "line 1: block comments come in pairs: open close"},
      {"A\ta\t-\t-\t#\t-\tmaybe\t-\t-\n", "line 1: nested is yes or no"},
      {"A\ta\t-\t-\t#\t-\tno\t\":z\t-\n", "line 1: unknown string flag 'z' in \":z"},
      {"A\ta\t-\t-\t#\t-\tno\t-\tsparkle\n", "line 1: unknown feature sparkle"},
      {"A\ta\t-\t-\t#\t-\tno\t-\t-\nA\tb\t-\t-\t#\t-\tno\t-\t-\n",
       "line 2: the language A is there already"},
      {"Other\ta\t-\t-\t#\t-\tno\t-\t-\n", "line 1: a language needs a name of its own"},
      {"# only a comment\n", "no language"},
  };
  for (const auto& c : cases) {
    LanguageTable table;
    std::string error;
    EXPECT_FALSE(LanguageTable::Parse(c.text, &table, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
  LanguageTable table;
  std::string error;
  ASSERT_TRUE(LanguageTable::Parse(
      "# a comment\nA\ta A\tAfile\ta\t// ^; ^^C ~#\t/* */ ^^=b ^^=e\tyes\t\":em\tcpp-raw\n",
      &table, &error))
      << error;
  const Language& a = table.languages().at(0);
  // The prefix of a marker sets its place: none for the first, then ^ for kFirst, ^^ for
  // kColumnOne and ~ for kWordStart.
  EXPECT_EQ(a.line_comments.size(), 4u);
  EXPECT_EQ(a.line_comments[1].place, MarkerPlace::kFirst);
  EXPECT_EQ(a.line_comments[2].place, MarkerPlace::kColumnOne);
  EXPECT_EQ(a.line_comments[3].place, MarkerPlace::kWordStart);
  // Four words make two pairs. This is an ASSERT because the second pair, whose markers carry ^^,
  // is read next.
  ASSERT_EQ(a.block_comments.size(), 2u);
  EXPECT_TRUE(a.block_comments[1].column_one);
  EXPECT_TRUE(a.nested);
  // The m after the colon in the strings column sets this.
  EXPECT_TRUE(a.strings.at(0).multiline);
  EXPECT_TRUE(a.cpp_raw);
}

}  // namespace
}  // namespace zemb

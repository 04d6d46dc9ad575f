#!/usr/bin/env ruby
# Lists where source/languages.tsv and GitHub Linguist's languages.yml
# (Debian's ruby-github-linguist) disagree on a language's extensions, file
# names and interpreters, for a contributor to decide row by row. Neither
# the build nor zemb reads languages.yml.
#
#   tools/check_languages.rb [languages.yml]

require "yaml"

DEFAULT_YML = Dir.glob("/usr/lib/**/gems/github-linguist-*/lib/linguist/languages.yml").first
yml_path = ARGV[0] || DEFAULT_YML
abort "no languages.yml (apt-get install ruby-github-linguist)" unless yml_path && File.exist?(yml_path)
linguist = YAML.load_file(yml_path)

# zemb's name -> Linguist's, where they differ.
LINGUIST_NAME = {
  "Lisp" => "Common Lisp", "Protocol Buffers" => "Protocol Buffer",
  "Vim Script" => "Vim Script", "Assembly" => "Assembly",
}.freeze

tsv = File.join(__dir__, "..", "source", "languages.tsv")
File.readlines(tsv, chomp: true).each do |row|
  next if row.empty? || row.start_with?("#")
  name, extensions, file_names, interpreters = row.split("\t")
  entry = linguist[LINGUIST_NAME.fetch(name, name)]
  unless entry
    puts "#{name}: not in languages.yml"
    next
  end
  words = ->(column) { column == "-" ? [] : column.split(" ") }
  ours = {
    "extensions" => words.(extensions).map { |e| ".#{e}".downcase },
    "filenames" => words.(file_names),
    "interpreters" => words.(interpreters),
  }
  ours.each do |key, list|
    theirs = (entry[key] || []).map { |e| key == "extensions" ? e.downcase : e }
    missing = theirs - list
    extra = list - theirs
    puts "#{name} #{key}: Linguist also has #{missing.join(' ')}" unless missing.empty?
    puts "#{name} #{key}: only here #{extra.join(' ')}" unless extra.empty?
  end
end

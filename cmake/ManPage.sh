#!/bin/sh
# Writes a program's manual page from its --help, so the two never differ:
#   sh ManPage.sh PROGRAM SECTION VERSION OUTPUT
# The help's first line ("name: summary") is the page's NAME, its usage lines
# the SYNOPSIS, its "  --option  what" lines (and their deeper-indented
# continuations) OPTIONS, the rest DESCRIPTION, and its "Files:" and "Exit
# status:" parts FILES and EXIT STATUS. The page is gzipped as Debian's are.
set -eu
program=$1
section=$2
version=$3
output=$4
help=$(ASAN_OPTIONS=detect_leaks=0 "$program" --help)
printf '%s\n' "$help" | awk -v section="$section" -v version="$version" '
  # roff: a backslash and a leading dot or quote are text, a hyphen is a minus.
  function text(line) {
    gsub(/\\/, "\\e", line)
    gsub(/-/, "\\-", line)
    if (line ~ /^[.\x27]/) line = "\\&" line
    return line
  }
  function flush(name,   i) {
    if (count[name] == 0) return
    while (count[name] > 0 && lines[name, count[name]] == "") count[name]--
    if (count[name] == 0) return
    print ".SH " (name ~ / / ? "\"" name "\"" : name)
    print ".nf"
    for (i = 1; i <= count[name]; i++) print lines[name, i]
    print ".fi"
  }
  function keep(name, line) { lines[name, ++count[name]] = text(line) }
  NR == 1 {
    colon = index($0, ": ")
    name = substr($0, 1, colon - 1)
    summary = substr($0, colon + 2)
    part = "head"
    next
  }
  part == "head" && /^usage: / { part = "usage"; sub(/^usage: /, ""); keep("SYNOPSIS", $0); next }
  part == "usage" && /^       / { sub(/^ +/, ""); keep("SYNOPSIS", $0); next }
  part == "usage" { part = "DESCRIPTION" }
  /^Files:$/ { part = "FILES"; next }
  /^Exit status:$/ { part = "EXIT STATUS"; next }
  part == "DESCRIPTION" && /^  -/ { option = 1; keep("OPTIONS", $0); next }
  part == "DESCRIPTION" && option && /^    / { keep("OPTIONS", $0); next }
  part == "DESCRIPTION" { option = 0 }
  part == "DESCRIPTION" || part == "FILES" || part == "EXIT STATUS" {
    if (part == "DESCRIPTION" && $0 == "" && count[part] == 0) next
    keep(part, $0)
  }
  END {
    upper = toupper(name)
    print ".TH " text(upper) " " section " \"\" \"Quillmarch " text(version) "\" \"Quillmarch\""
    print ".SH NAME"
    print text(name) " \\- " text(summary)
    flush("SYNOPSIS")
    flush("DESCRIPTION")
    flush("OPTIONS")
    flush("FILES")
    flush("EXIT STATUS")
  }
' | gzip -n -9 >"$output.new"
mv -f "$output.new" "$output"

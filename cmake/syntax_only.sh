#!/bin/sh
# Compiler launcher of the clang check: runs the compile, and when it only parsed and checked the
# source (-fsyntax-only writes the dependency file but no object), touches the object it names,
# so that the build tool counts the source as checked until it or a header changes.
"$@" || exit
out=
checked=
while [ $# -gt 0 ]; do
  case $1 in
    -o) out=$2; shift ;;
    -fsyntax-only) checked=1 ;;
  esac
  shift
done
if [ -n "$checked" ] && [ -n "$out" ]; then
  touch "$out"
fi

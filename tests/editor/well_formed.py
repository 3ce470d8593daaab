#!/usr/bin/env python3
"""Checks that a configuration file is well-formed XML as XML tools read it:
says why not and exits 1 otherwise.

    well_formed.py FILE

A strict parser (expat) takes the file's characters as XML does: in the
encoding its XML declaration (or byte-order mark) names, and as UTF-8 when
it names none.  A file without a declaration that holds ISO-8859-1 bytes
outside ASCII is therefore not XML to other tools, though the gateway and the
editor read it."""
import sys
import xml.parsers.expat

path = sys.argv[1]
parser = xml.parsers.expat.ParserCreate()
try:
    with open(path, "rb") as f:
        parser.ParseFile(f)
except xml.parsers.expat.ExpatError as e:
    print("%s: %s" % (path, e))
    sys.exit(1)

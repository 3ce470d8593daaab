#!/usr/bin/env python3
"""Checks that a configuration file is well-formed XML, as a strict parser
(expat) reads it: says why not and exits 1 otherwise.

    well_formed.py FILE

The file's bytes are ISO-8859-1 characters whatever its head says, as the
gateway and the editor take them."""
import sys
import xml.parsers.expat

path = sys.argv[1]
parser = xml.parsers.expat.ParserCreate("ISO-8859-1")
try:
    with open(path, "rb") as f:
        parser.ParseFile(f)
except xml.parsers.expat.ExpatError as e:
    print("%s: %s" % (path, e))
    sys.exit(1)

// Template rewriter: turns a loaded HTML form into the four files that a host
// program and the gateway need to exchange it: the form rewritten as a
// template ("%s/%s.htx"), its field table ("%s/%s.t3i"), and the COBOL record
// layouts of the data sent to the form ("%s/HTML-%s-OUTPUT") and of the data
// the browser posts back ("%s/HTML-%s-INPUT").
//
// Base name: the last path component of the template name, cut at its first
// ".", without a leading "HTML-" (any case). File names and the layouts'
// headers use it in lower case, COBOL names in upper case.
#ifndef ZPAGE_REWRITE_H
#define ZPAGE_REWRITE_H

// One data-name replacement (reserved words the host language cannot use).
struct ZpageNameEntry {
    ZpageNameEntry* next;
    char* name;          // name to replace (owned)
    char* replacement;   // owned
};

// Registers a replacement at the front of the list, so that the latest
// registration of a name wins. Returns the previous list head.
ZpageNameEntry* zPageReplaceName(const char* name, const char* replacement);

// Loads (in tool mode) and rewrites template name. A copy-book or template
// directory whose first character is a blank or below switches off the
// outputs that go there (layouts, resp. .htx and .t3i); "./" is written as
// ".". Fixes the template's names up in place, sets its main fields' pad
// bytes and points its t3iPath at the new field table.
// Returns 1 when every output that was asked for was written, else 0
// (template not loadable or not found, bad base name, a file not written).
int zPageRewriteTemplate(const char* name, const char* copyDir, const char* htxDir);

#endif

// Which template a form cookie, a request or a DTP message belongs to, found
// as the request road finds templates: in the template stores only, loaded
// when this process has not seen it yet. Every worker finds the same one.
#ifndef GATEWAY_PAGE_LOOKUP_H
#define GATEWAY_PAGE_LOOKUP_H

#include <string>

struct ZpageTemplate;

namespace zwgw {

// The template at path when path is a template of a store (a plain file name
// directly in the application group's alternate store, the regular store,
// the cache or the built-in store) and a regular file; null otherwise.
ZpageTemplate* StoredTemplate(const std::string& path);

// The form that a "LAST_ZATWEB_FORM" cookie names (its path relative to the
// server root, as the renderer writes it); null when the value names no
// template of a store.
ZpageTemplate* LastForm(const char* cookie);

// The form of the request's "LAST_ZATWEB_FORM" cookie, or null.
ZpageTemplate* RequestLastForm();

// The template of a screen format, where the request road finds it; null
// when there is none (nothing is converted here).
ZpageTemplate* ScreenTemplate(const std::string& formatName);

// The engine's posted-page finder: names the form of the request's form
// cookie and the screen its "mcs.name" names (in the request line, or in the
// parsed input).
void NamePostedPages();

}  // namespace zwgw

#endif

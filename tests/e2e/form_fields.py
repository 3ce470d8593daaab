"""What a browser posts for a page's form as shown, for the end-to-end tests
that submit the configuration editor's form without a browser."""
import html
import re


def form_fields(page):
    """The fields a browser posts for the page's form as shown."""
    fields = []
    for tag in re.findall(r"<input\b(.*?)>", page, re.S | re.I):
        attrs = {k.lower(): html.unescape(v) for k, v in re.findall(r'(\w+)="([^"]*)"', tag)}
        kind = attrs.get("type", "text").lower()
        if "name" not in attrs or kind in ("submit", "reset", "button"):
            continue
        if kind in ("radio", "checkbox") and not re.search(r"\bchecked\b", tag, re.I):
            continue
        fields.append((attrs["name"], attrs.get("value", "")))
    for name, options in re.findall(r'<select\b[^>]*?name="([^"]*)"[^>]*>(.*?)</select>', page,
                                    re.S | re.I):
        chosen = re.findall(r"<option\b[^>]*\bselected\b[^>]*>([^<]*)", options, re.I) or \
            re.findall(r"<option\b[^>]*>([^<]*)", options, re.I)
        fields.append((html.unescape(name), html.unescape(chosen[0].strip()) if chosen else ""))
    return fields

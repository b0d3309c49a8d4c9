# shellcheck shell=bash
# The links of a Markdown document, read by the package and source-archive
# tests, sourced by them.
#
#   relative_links FILE
#     Prints, one a line, each link target of FILE that names another file
#     (no scheme, not an anchor of FILE itself), without its anchor.
relative_links() {
  grep -o '\]([^()]*)' "$1" | sed -e 's/^](//' -e 's/)$//' -e 's/#.*$//' |
    grep -v -E -e '^[a-zA-Z][a-zA-Z0-9+.-]*:' -e '^$' || true
}

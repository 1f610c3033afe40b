# Writes OUTPUT, a C++ source that holds the bytes of INPUT as the compiled-in catalog text.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from the catalog file given to the build; do not edit.
#include \"provision/catalog.h\"

namespace pelmora::prerequisites {
namespace {
constexpr char CATALOG_TEXT[] = {
${bytes}0x00};
} // namespace

std::string_view compiled_catalog_text() { return {CATALOG_TEXT, sizeof(CATALOG_TEXT) - 1}; }

} // namespace pelmora::prerequisites
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

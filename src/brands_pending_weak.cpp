// Stand-in until the brand catalogue lands; removed then.
#include <string>
#include <string_view>
namespace nb {
// A weak symbol: an ordinary definition of this function elsewhere in the program wins at link
// time without a duplicate-symbol error.
__attribute__((weak)) std::string guessBrand(std::string_view text) {
  std::string l(text);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> t[] = {{"hikvision", "Hikvision"}, {"hik", "Hikvision"}, {"ds-", "Hikvision"}, {"dahua", "Dahua"}, {"ipc-h", "Dahua"}};
  // Rows are tried in order and the first substring hit decides.
  for (auto& [k, v] : t) if (l.find(k) != std::string::npos) return v;
  return "";
}
}  // namespace nb

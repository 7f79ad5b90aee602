#include "ArgumentVector.h"

#include <cstring>

ArgumentVector::ArgumentVector(int argc, const char* const* argv) {
  for (int i = 0; i < argc && argv && argv[i]; ++i)
    Add(argv[i]);
}

void ArgumentVector::Add(const char* word) {
  const std::size_t n = std::strlen(word);
  auto copy = std::make_unique<char[]>(n + 1);
  std::memcpy(copy.get(), word, n + 1);
  m_words.push_back(std::move(copy));
}

char** ArgumentVector::GetItems() {
  if (m_words.empty())
    return nullptr;
  // Rebuilt on every call: a broker may have rearranged the array it was handed earlier.
  m_items.clear();
  for (auto& w : m_words)
    m_items.push_back(w.get());
  m_items.push_back(nullptr);
  return m_items.data();
}

ArgumentVector& theArguments() {
  static ArgumentVector arguments;
  return arguments;
}

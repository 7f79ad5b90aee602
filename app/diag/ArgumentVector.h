#pragma once

#include <memory>
#include <vector>

// The words of the command line as the broker's initialisation takes them: an int count
// and an array of writable narrow strings. The broker may take its own options out of the
// array it is handed (moving the remaining pointers down), so the words are owned apart
// from that array and freed from their own list, never through the array.
class ArgumentVector {
public:
  ArgumentVector() = default;
  // Copies the words exactly as the operating system handed them to main().
  ArgumentVector(int argc, const char* const* argv);
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;
  ArgumentVector(ArgumentVector&&) = default;
  ArgumentVector& operator=(ArgumentVector&&) = default;

  // Appends a copy of the word.
  void Add(const char* word);
  // The number of words, as the vector was built; a broker that removed options from the
  // array it was given does not change it.
  int GetCount() const { return static_cast<int>(m_words.size()); }
  // The array of word pointers (terminated by a null entry), or null while empty.
  char** GetItems();

private:
  std::vector<std::unique_ptr<char[]>> m_words;
  std::vector<char*> m_items;
};

// The process's argument vector, filled by main() before anything else runs.
ArgumentVector& theArguments();

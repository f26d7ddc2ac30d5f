// The failure classes of the system. A failure carries a class name and a message text; the message is
// what reaches the pages, the class name what the framework's error response shows beside it.
//
// The classes form the hierarchy the rest of the system catches by:
//   Exception
//     EConvertError    a text that is not a whole number
//     EOutOfMemory     an allocation failed ("Mémoire insuffisante")
//     EStreamError     a memory stream could not grow, and the base of the file failures
//       EFOpenError    a file could not be opened for reading
//       EFCreateError  a file could not be created
//       EWriteError    fewer bytes were written than asked
//
// Messages are Latin-1 byte strings. Instances are immutable and may be shared between threads.
#ifndef SITEDROP_PLATFORM_EXCEPTIONS_H
#define SITEDROP_PLATFORM_EXCEPTIONS_H

#include <exception>
#include <string>

namespace sitedrop {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}

  // The failure's class name, such as "EConvertError".
  virtual const char* ClassName() const noexcept { return "Exception"; }
  // The message text; may be empty.
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EConvertError"; }
};

class EOutOfMemory : public Exception {
 public:
  // Always "Mémoire insuffisante".
  EOutOfMemory();
  const char* ClassName() const noexcept override { return "EOutOfMemory"; }
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EStreamError"; }
};

class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  const char* ClassName() const noexcept override { return "EFOpenError"; }
};

class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  const char* ClassName() const noexcept override { return "EFCreateError"; }
};

class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  const char* ClassName() const noexcept override { return "EWriteError"; }
};

// The platform's message texts (Latin-1).
namespace messages {
// "Mémoire insuffisante"
extern const char* const kOutOfMemory;
// "Plus de mémoire lors de l'expansion du flux mémoire"
extern const char* const kStreamExpand;
// "Erreur d'écriture dans le flux"
extern const char* const kWriteError;
// "'<text>' n'est pas une valeur entière correcte"
std::string InvalidInteger(const std::string& text);
// "Impossible d'ouvrir le fichier <path>"
std::string CannotOpenFile(const std::string& path);
// "Impossible de créer le fichier <path>"
std::string CannotCreateFile(const std::string& path);
}  // namespace messages

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_EXCEPTIONS_H

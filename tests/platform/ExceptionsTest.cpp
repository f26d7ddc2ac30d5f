/*
 * Throws platform exceptions from stored lambdas, catches them by their base class and compares
 * the class name and message each one reports. A second test checks that the file-open,
 * file-create and write failures can also be caught as EStreamError.
 */
#include <gtest/gtest.h>

#include "platform/Exceptions.h"

namespace sitedrop {
namespace {

TEST(Exceptions, CarryTheirClassNamesAndAreCaughtAsException) {
  struct TCase {
    std::function<void()> raise;
    const char* className;
    std::string message;
  };
  // Literals are split after \xE9 where the next letter is a hexadecimal digit: unsplit,
  // "cr\xE9er" would read the e as part of the escape. In "m\xE9moire" the m ends the escape by
  // itself.
  const TCase cases[] = {
      {[] { throw Exception("m"); }, "Exception", "m"},
      {[] { throw EConvertError("c"); }, "EConvertError", "c"},
      {[] { throw EOutOfMemory(); }, "EOutOfMemory", "M\xE9moire insuffisante"},
      {[] { throw EStreamError(messages::kStreamExpand); }, "EStreamError",
       "Plus de m\xE9moire lors de l'expansion du flux m\xE9moire"},
      {[] { throw EFOpenError(messages::CannotOpenFile("/a/b")); }, "EFOpenError",
       "Impossible d'ouvrir le fichier /a/b"},
      {[] { throw EFCreateError(messages::CannotCreateFile("/a/c")); }, "EFCreateError",
       "Impossible de cr\xE9"
       "er le fichier /a/c"},
      {[] { throw EWriteError(messages::kWriteError); }, "EWriteError",
       "Erreur d'\xE9"
       "criture dans le flux"},
  };
  for (const auto& c : cases) {
    // Catching by reference keeps the derived object unsliced, so the name seen through the base
    // is still that of the class thrown.
    try {
      c.raise();
      ADD_FAILURE() << c.className << " not raised";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.className);
      EXPECT_EQ(e.Message(), c.message) << c.className;
    }
  }
}

TEST(Exceptions, FileFailuresAreStreamErrors) {
  EXPECT_THROW(throw EFOpenError("x"), EStreamError);
  EXPECT_THROW(throw EFCreateError("x"), EStreamError);
  EXPECT_THROW(throw EWriteError("x"), EStreamError);
}

}  // namespace
}  // namespace sitedrop

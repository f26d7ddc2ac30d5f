/*
 * Holds the stored description of one web module as constant data and builds instances from it.
 * Each new module gets the same settings-and-templates object, a function-local static that is
 * made once even when several threads ask first.
 */
#include "host/WebModule1Form.h"

#include "platform/Env.h"
#include "upload/SiteFiles.h"
#include "upload/Unit1.h"

namespace sitedrop {
namespace {

// OnAction names its handler as text that kWebModule1Methods pairs with a member function, so a
// rename must change both.
const TActionItemForm kWebModule1Actions[] = {
    {.Name = "waUpload",
     .Default = true,
     .OnAction = "WebModule1WebActionItem1Action",
     .Enabled = true,
     .MethodType = TMethodType::mtAny,
     .PathInfo = ""},
};

// The methods of TWebModule1 that a stored form may name.
const TPublishedMethod<TWebModule1> kWebModule1Methods[] = {
    {"WebModule1WebActionItem1Action", &TWebModule1::WebModule1WebActionItem1Action},
};

}  // namespace

const TModuleForm kWebModule1Form = {
    .ObjectName = "WebModule1",
    .ClassName = "TWebModule1",
    .OldCreateOrder = false,
    .Actions = kWebModule1Actions,
};

TSiteFiles& LibrarySiteFiles() {
  static TSiteFiles files(DefaultEnv());
  return files;
}

std::unique_ptr<TWebModule> CreateWebModule1() {
  return CreateModuleFromForm<TWebModule1>(kWebModule1Form, kWebModule1Methods, DefaultEnv(), LibrarySiteFiles());
}

}  // namespace sitedrop

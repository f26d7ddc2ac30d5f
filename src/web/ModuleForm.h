// The stored form of a web module class: the values its instances are made with, kept as data and read
// whenever an instance is created, its event handlers named and found by name among the class's published
// methods.
#ifndef SITEDROP_WEB_MODULEFORM_H
#define SITEDROP_WEB_MODULEFORM_H

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/Exceptions.h"
#include "web/WebModule.h"

namespace sitedrop {

// One action item as stored.
struct TActionItemForm {
  const char* Name;
  bool Default;
  // The name of the published method the item calls; empty for none.
  const char* OnAction;
  bool Enabled;
  TMethodType MethodType;
  const char* PathInfo;
};

// One module as stored.
struct TModuleForm {
  const char* ObjectName;
  const char* ClassName;
  bool OldCreateOrder;
  std::span<const TActionItemForm> Actions;
};

// A published method of module class TModule: an event handler that a stored form can name.
template <class TModule>
struct TPublishedMethod {
  const char* Name;
  void (TModule::*Method)(TObject* Sender, TWebRequest* Request, TWebResponse* Response, bool& Handled);
};

// A new instance of TModule, made with args, with the form's action items, each OnAction bound to the
// published method of that name on the new instance. Throws Exception "Method <name> not found" when the
// form names a method that methods lacks, and allocation failures.
template <class TModule, class... TArgs>
std::unique_ptr<TModule> CreateModuleFromForm(const TModuleForm& form,
                                              std::span<const TPublishedMethod<TModule>> methods, TArgs&&... args) {
  auto module = std::make_unique<TModule>(std::forward<TArgs>(args)...);
  TModule* self = module.get();
  for (const TActionItemForm& stored : form.Actions) {
    TWebActionItem& item = module->AddAction();
    item.Name = stored.Name;
    item.Default = stored.Default;
    item.Enabled = stored.Enabled;
    item.MethodType = stored.MethodType;
    item.PathInfo = stored.PathInfo;
    if (stored.OnAction[0] == '\0') continue;
    const TPublishedMethod<TModule>* found = nullptr;
    for (const auto& method : methods) {
      if (std::strcmp(method.Name, stored.OnAction) == 0) found = &method;
    }
    if (!found) throw Exception(std::string("Method ") + stored.OnAction + " not found");
    item.OnAction = [self, handler = found->Method](TObject* Sender, TWebRequest* Request, TWebResponse* Response,
                                                    bool& Handled) {
      (self->*handler)(Sender, Request, Response, Handled);
    };
  }
  return module;
}

}  // namespace sitedrop

#endif  // SITEDROP_WEB_MODULEFORM_H

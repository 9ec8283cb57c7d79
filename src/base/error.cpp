#include "base/error.h"

namespace trovane {

Error Error::make(std::string text, std::string msg, const std::optional<Error>& cause, bool user,
                  std::string_view api, long code) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->msg = std::move(msg);
  if (cause) node->cause = cause->node_;
  node->user = user;
  node->api = std::string(api);
  node->code = code;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error::Error(std::string text) : Error(make(std::move(text), {}, std::nullopt, false)) {}

Error UserError(std::string msg, std::optional<Error> cause) {
  std::string text = msg;
  if (cause) text += ": " + cause->text();
  return Error::make(std::move(text), std::move(msg), cause, true);
}

Error Wrapped(std::string text, Error cause) {
  return Error::make(std::move(text), {}, cause, false);
}

Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return Wrapped(std::move(text), std::move(cause));
}

Error OSError(std::string_view api, long code, std::string text) {
  return Error::make(std::move(text), {}, std::nullopt, false, api, code);
}

bool Is(const Error& err, const Error& target) {
  for (std::optional<Error> e = err; e; e = e->cause())
    if (e->same(target)) return true;
  return false;
}

std::string Short(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->cause())
    if (const std::string* msg = e->userMessage()) return *msg;
  return err.text();
}

const Error& ErrCancelled() {
  static const Error err("операция отменена");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err("время ожидания истекло");
  return err;
}

const Error& ErrNotExist() {
  static const Error err("файл не существует");
  return err;
}

}  // namespace trovane

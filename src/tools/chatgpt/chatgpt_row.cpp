/*
 * Derives the ChatGPT row from the Codex row: it copies the whole row, then replaces the texts,
 * places and tool that differ. Whatever is not overwritten here, such as the configure and restore
 * runs, stays as Codex has it, so a change to that row carries over.
 */
#include "tools/chatgpt/chatgpt_row.h"

#include "tools/chatgpt/install_chatgpt.h"

namespace trovane {

Target ChatGPTRow(const Target& codex) {
  Target row = codex;
  row.id = "chatgpt";
  row.title = "ChatGPT";
  row.sub = "Приложение с Codex внутри · модели GPT";
  row.icon = "chat";
  row.switchNote = "приложение перезапустится";
  row.installCommand.clear();
  if (!ChatGPTAppHere())
    row.absentHere =
        "Приложения ChatGPT с Codex для этой системы нет, его можно настроить только в Windows. "
        "Здесь выберите Codex CLI.";
  row.name = "ChatGPT";
  row.intro =
      "Нажмите «Настроить ChatGPT», программа сама установит приложение ChatGPT из Microsoft "
      "Store, если его нет, и подключит ваш ключ к Codex внутри него (нужны модели ChatGPT).";
  row.ready = "✓ Всё работает! Откройте ChatGPT → Codex, он уже работает через trovane.";
  if (row.restartTexts) {
    // Only these two texts change; the others keep the Codex wording.
    row.restartTexts->pending =
        "✓ Всё работает! Осталось перезапустить ChatGPT, чтобы он точно увидел ключ.";
    row.restartTexts->declined = "Перезапустите ChatGPT сами: закройте и откройте";
  }
  row.choice = 2;
  // Copies the hook, since codex is only a reference and may be gone when the row is used.
  row.opener = 3;
  // The app holds Codex: the Codex row's tool closes it and tells whether it runs.
  row.equip = [codexEquip = codex.equip](Options& opts,
                                         const std::shared_ptr<http::Client>& download) {
    // Must come first: it fills opts.Tool, which the next line wraps in the ChatGPT tool.
    codexEquip(opts, download);
    opts.Tool = NewChatGPTTool(download, opts.Tool);
  };
  return row;
}

}  // namespace trovane

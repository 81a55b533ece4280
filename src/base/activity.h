// One activity-log row, as every part of the program writes it, and the one way rows travel: a RowSink, which
// the service provides and which stores the row (or reports one the store could not take). The action and
// status words are listed here once; the README's row table lists the same actions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/word.h"

namespace base {

enum class Action {
  Unknown,
  Issue,
  Renew,
  Update,
  IssueCancelled,
  DiskSpace,
  Preclean,
  ChallengeLedgerWrite,
  ChallengeCleanup,
  AccountKeyReset,
  OrderPending,
  OrderResumed,
  OrderDropped,
  CertKept,
  CertKeptWrite,
  CertKeptReuse,
  CertKeptDrop,
  InstallCleanup,
  Rollback,
  StoreInstall,
  ArchiveWrite,
  RecordWrite,
  RecordRepair,
  StartupCleanup,
  StartupKeepServed,
  StartupRestore,
  Notify,
  NotifyState,
  NotifyDropped,
  JournalMode,
  Revoke,
  RevokedSkip,
};

template <>
struct WordsOf<Action> {
  static constexpr std::pair<Action, std::string_view> list[] = {
      {Action::Issue, "issue"},
      {Action::Renew, "renew"},
      {Action::Update, "update"},
      {Action::IssueCancelled, "issue_cancelled"},
      {Action::DiskSpace, "disk_space"},
      {Action::Preclean, "preclean"},
      {Action::ChallengeLedgerWrite, "challenge_ledger_write"},
      {Action::ChallengeCleanup, "challenge_cleanup"},
      {Action::AccountKeyReset, "account_key_reset"},
      {Action::OrderPending, "order_pending"},
      {Action::OrderResumed, "order_resumed"},
      {Action::OrderDropped, "order_dropped"},
      {Action::CertKept, "cert_kept"},
      {Action::CertKeptWrite, "cert_kept_write"},
      {Action::CertKeptReuse, "cert_kept_reuse"},
      {Action::CertKeptDrop, "cert_kept_drop"},
      {Action::InstallCleanup, "install_cleanup"},
      {Action::Rollback, "rollback"},
      {Action::StoreInstall, "store_install"},
      {Action::ArchiveWrite, "archive_write"},
      {Action::RecordWrite, "record_write"},
      {Action::RecordRepair, "record_repair"},
      {Action::StartupCleanup, "startup_cleanup"},
      {Action::StartupKeepServed, "startup_keep_served"},
      {Action::StartupRestore, "startup_restore"},
      {Action::Notify, "notify"},
      {Action::NotifyState, "notify_state"},
      {Action::NotifyDropped, "notify_dropped"},
      {Action::JournalMode, "journal_mode"},
      {Action::Revoke, "revoke"},
      {Action::RevokedSkip, "revoked_skip"},
  };
};

// How the action went.
enum class RowStatus { Unknown, Started, Success, Failed };

template <>
struct WordsOf<RowStatus> {
  static constexpr std::pair<RowStatus, std::string_view> list[] = {
      {RowStatus::Started, "started"}, {RowStatus::Success, "success"}, {RowStatus::Failed, "failed"}};
};

// Success or Failed as ok says.
constexpr RowStatus SucceededIf(bool ok) { return ok ? RowStatus::Success : RowStatus::Failed; }

struct Row {
  std::string Domain;  // the configuration's domain; empty where the writer does not know it (the sink fills it)
  Word<base::Action> Action;
  Word<RowStatus> Status;
  std::string Detail;
};

// Where rows go. Called from any thread; never fails the operation that writes the row.
using RowSink = std::function<void(Row)>;

}  // namespace base

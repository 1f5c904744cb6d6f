/*
 * Turns each outcome of the update cycle into at most one notice for the user, or into silence. A
 * report first settles which version waits and whether it was announced before; that memory and
 * the check's reason then decide if the notice callback is called. Error outcomes get their text
 * from the two helpers, which pick a sentence by the kind of error and add the technical detail.
 */
#include "update/update_notices.hpp"

#include <utility>

#include "common/format.hpp"
#include "common/plain_text.hpp"

namespace zivuzi::update {

std::string check_error_text(ErrorKind kind, std::string_view detail) {
  switch (kind) {
    case ErrorKind::kUnreachable:
      return with_detail(kUnreachableText, detail);
    case ErrorKind::kCertificate:
      return with_detail(kCertificateText, detail);
    case ErrorKind::kNotJson:
      return with_detail(kNotJsonText, detail);
    case ErrorKind::kSignature:
    case ErrorKind::kOther:
      break;
  }
  return with_detail(kCheckErrorText, detail);
}

std::string install_error_text(ErrorKind kind, std::string_view detail, std::string_view version,
                               std::string_view current) {
  switch (kind) {
    case ErrorKind::kSignature:
      return with_detail(format(kSignatureText, current), detail);
    case ErrorKind::kUnreachable:
      return with_detail(format(kDownloadUnreachableText, version, current), detail);
    case ErrorKind::kCertificate:
    case ErrorKind::kNotJson:
    case ErrorKind::kOther:
      break;
  }
  // Argument order matters: the version that failed comes first, the running one second. With
  // 1.5.0 and 1.4.0 the text says that 1.5.0 could not be installed and 1.4.0 keeps running.
  return with_detail(format(kInstallFailedText, version, current), detail);
}

UpdateNotices::UpdateNotices(std::string current_version, std::function<void(UpdateNotice)> notify)
    : current_version_(std::move(current_version)), notify_(std::move(notify)) {}

void UpdateNotices::cycle_started() { cycle_started_ = true; }

void UpdateNotices::check_requested() {
  if (cycle_started_) return;
  notify_({std::string(kAnswerTitle), std::string(kNotCheckedText), false, {}});
}

void UpdateNotices::report(const CycleReport& report) {
  const bool asked = report.reason == CheckReason::kOnDemand;
  switch (report.outcome) {
    case CycleOutcome::kUpdateAvailable:
      // Set even when no notice follows, so a silent repeat find still counts as waiting.
      waiting_version_ = report.detail;
      // Found again by a check nobody asked for, it is old news; on demand it is the answer.
      if (announced_.insert(report.detail).second || asked) {
        notify_({std::string(kAvailableTitle), format(kAvailableText, report.detail), true,
                 report.detail});
      }
      return;
    case CycleOutcome::kUpdateByPackageManager:
      waiting_version_.reset();
      // The insert must stay left of the "or", so that an asked-for find is remembered too. After
      // 1.5.0 is found on demand, a periodic check finding 1.5.0 again stays silent.
      if (announced_.insert(report.detail).second || asked) {
        notify_(
            {std::string(kAvailableTitle), format(kPackageManagerText, report.detail), false, {}});
      }
      return;
    case CycleOutcome::kUpToDate:
      waiting_version_.reset();
      if (asked) {
        notify_({std::string(kAnswerTitle), format(kUpToDateText, current_version_), false, {}});
      }
      return;
    case CycleOutcome::kWithdrawn:
      waiting_version_.reset();
      // Should it be offered again, that is news.
      announced_.erase(report.detail);
      notify_({std::string(kAnswerTitle),
               format(kWithdrawnText, report.detail, current_version_),
               false,
               {}});
      return;
    case CycleOutcome::kUpdaterUnavailable:
    case CycleOutcome::kCheckFailed:
      // The waiting version is left alone here, because a failed check at the go-ahead keeps the
      // update waiting.
      if (asked) {
        notify_({std::string(kAnswerTitle),
                 check_error_text(report.error_kind, report.detail),
                 false,
                 {}});
      }
      return;
    case CycleOutcome::kInstallFailed:
      // The text reads the waiting version, so the notice has to be formed before the reset below.
      notify_({std::string(kFailedTitle),
               install_error_text(report.error_kind, report.detail, waiting_version_.value_or(""),
                                  current_version_),
               false,
               {}});
      waiting_version_.reset();
      return;
  }
}

}  // namespace zivuzi::update

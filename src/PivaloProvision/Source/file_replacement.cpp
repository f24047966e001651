#include "PivaloProvision/Source/file_replacement.h"

#include "Common/logging.h"
#include "PivaloProvision/Source/security_descriptor.h"
#include "Platform/windows_api.h"

namespace qmz {

namespace {

// Full access for LocalSystem and Administrators; nothing inherited from the folder.
constexpr const wchar_t* kRestrictedAccess = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

std::wstring Fresh(const std::wstring& target) { return target + L".new"; }
std::wstring Earlier(const std::wstring& target) { return target + L".old"; }

juce::String Name(const std::wstring& path) { return juce::String(path.c_str()); }

// Deletes the file if it exists; false when it exists and stays.
bool DeleteIfPresent(const std::wstring& path, DWORD* error) {
  if (DeleteFileW(path.c_str())) return true;
  *error = GetLastError();
  return *error == ERROR_FILE_NOT_FOUND;
}

bool WriteAll(HANDLE file, const std::string& content) {
  DWORD written = 0;
  return WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
         written == content.size() && FlushFileBuffers(file);
}

}  // namespace

FileReplacement::~FileReplacement() {
  for (const Entry& entry : m_entries) {
    if (!entry.placed) DeleteFileW(Fresh(entry.target).c_str());
  }
}

bool FileReplacement::Write(const std::wstring& target, const std::string& content, bool restricted) {
  const std::wstring fresh = Fresh(target);
  DWORD error = ERROR_SUCCESS;
  if (!DeleteIfPresent(fresh, &error)) {
    LOG(ERROR) << "qmz::FileReplacement::Write() cannot delete " << Name(fresh) << ", error = " << error;
    return false;
  }
  SecurityDescriptor access(kRestrictedAccess);
  if (!access.IsValid()) return false;
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), access.Get(), FALSE};
  HANDLE file = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, restricted ? &attributes : nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    LOG(ERROR) << "qmz::FileReplacement::Write() cannot create " << Name(fresh) << ", error = " << GetLastError();
    return false;
  }
  m_entries.push_back(Entry{target});
  const bool written = WriteAll(file, content);
  error = GetLastError();
  CloseHandle(file);
  if (!written) {
    LOG(ERROR) << "qmz::FileReplacement::Write() cannot write " << Name(fresh) << ", error = " << error;
    return false;
  }
  return true;
}

bool FileReplacement::Commit() {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  for (Entry& entry : m_entries) {
    const std::wstring earlier = Earlier(entry.target);
    DWORD error = ERROR_SUCCESS;
    bool moved = DeleteIfPresent(earlier, &error);
    if (moved) {
      entry.movedEarlier = MoveFileExW(entry.target.c_str(), earlier.c_str(), kFlags) != FALSE;
      if (!entry.movedEarlier) error = GetLastError();
      moved = entry.movedEarlier || error == ERROR_FILE_NOT_FOUND;
    }
    if (moved) {
      entry.placed = MoveFileExW(Fresh(entry.target).c_str(), entry.target.c_str(), kFlags) != FALSE;
      if (!entry.placed) error = GetLastError();
    }
    if (!entry.placed) {
      LOG(ERROR) << "qmz::FileReplacement::Commit() cannot replace " << Name(entry.target) << ", error = " << error;
      Undo();
      return false;
    }
  }
  for (const Entry& entry : m_entries) {
    if (entry.movedEarlier) DeleteFileW(Earlier(entry.target).c_str());
  }
  return true;
}

void FileReplacement::Undo() {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  for (auto entry = m_entries.rbegin(); entry != m_entries.rend(); ++entry) {
    if (entry->placed) {
      // The new file goes back to its own name, so that the destructor removes it.
      entry->placed = !MoveFileExW(entry->target.c_str(), Fresh(entry->target).c_str(), kFlags);
    }
    if (entry->movedEarlier) {
      entry->movedEarlier = !MoveFileExW(Earlier(entry->target).c_str(), entry->target.c_str(), kFlags);
    }
  }
}

bool DeleteInstalledFile(const std::wstring& path) {
  DWORD error = ERROR_SUCCESS;
  if (DeleteIfPresent(path, &error)) return true;
  LOG(ERROR) << "qmz::DeleteInstalledFile() cannot delete " << Name(path) << ", error = " << error;
  return false;
}

}  // namespace qmz

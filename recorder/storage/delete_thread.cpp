/*
 * Keeps room on the recording cards by removing recorded hours. DeleteFileThread loops about every
 * 100 ms and lets DeleteFile_tick decide when a pass is due; DeleteFile_pass checks the cards and
 * calls OW_Do_remove, whose tries go through OW_Do_normal_remove or OW_Do_event_remove to
 * OW_Do_remove_file, which walks a list of hour markers. The stOverwriteInfo_t struct carries
 * limits, counts and choices between these steps, so the kind and priority must be set before the
 * steps that read them. Overwrite_Init clears that struct and does a first pass itself, so it must
 * not run beside a pass of the thread.
 */
#include "delete_thread.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "board.h"
#include "card_switch.h"
#include "dbg.h"
#include "dr_log.h"
#include "drvfile.h"
#include "file_remove.h"
#include "file_utils.h"
#include "global_data.h"
#include "hour_marker.h"
#include "overwrite_lists.h"
#include "storage_util.h"
#include "system_config.h"

namespace {
// Counts the passes run through DeleteFile_tick; the removal done by Overwrite_Init is not in it.
// Atomic, so that delete_thread_passes can be read from another thread.
std::atomic<unsigned> g_passes{0};
// Set during an asked pass: a removal that finds nothing does not count toward the stop.
bool g_asked_pass = false;

// Called after OW_Do_remove whatever it returned, so the service may be told of a pass that
// removed nothing. The service is optional.
void on_remove_mdt() {
    if (ow_services().on_remove_mdt) ow_services().on_remove_mdt();
}

// The per-try removed-size word of a kind and card selection.
int32_t& try_word(stOverwriteInfo_t* info, bool normal) {
    // Returned by reference so that the caller can add to it. OW_Do_remove zeroes all six words
    // before a try and takes a zero afterwards as "this kind gave nothing", which gives the other
    // kind its turn.
    if (info->priority == 1) return normal ? info->p1_normal_remove_k : info->p1_event_remove_k;
    if (info->priority == 2) return normal ? info->p2_normal_remove_k : info->p2_event_remove_k;
    return normal ? info->normal_remove_k : info->event_remove_k;
}

// Tries one kind in the removal loop. False when a stop request ends the loop.
bool try_kind(stOverwriteInfo_t* info, bool normal, int tries, int* skip) {
    static const char* const kSkip[2][3] = {{"event overwrite skip", "event(p1) overwrite skip",
                                             "event(p2) overwrite skip"},
                                            {"normal overwrite skip", "normal(p1) overwrite skip",
                                             "normal(p2) overwrite skip"}};
    // A priority outside 0 to 2 is treated as 0, which keeps both the text table and the six skip
    // flags within bounds.
    const int sel = info->priority >= 0 && info->priority <= 2 ? info->priority : 0;
    // Normal flags sit at even places and event flags at odd ones: priority 2 with events gives 2
    // * 2 + 1 = 5, the last of the six.
    int& flag = skip[sel * 2 + (normal ? 0 : 1)];
    // A skipped kind still returns true: its removed-size word stays zero, so the loop goes on and
    // can try the other kind.
    if (flag) {
        LOG_D("%s\n", kSkip[normal ? 1 : 0][sel]);
        return true;
    }
    int request = 0;
    if (normal)
        OW_Do_normal_remove(info, &request);
    else
        OW_Do_event_remove(info, &request);
    // The two codes differ in reach: -1 ends the whole removal loop, while -2 silences this kind
    // at this priority for the remaining tries of the same OW_Do_remove call.
    if (request == -1) {
        LOG_D("overwrite[%d] loop break request\n", tries);
        return false;
    }
    if (request == -2) {
        flag = 1;
        LOG_D("overwrite[%d] loop %s skip request\n", tries, normal ? "normal" : "event");
    }
    return true;
}

// A changed card set makes the lists name markers of a card no longer used: their hours must
// not be removed or booked until the lists are rebuilt.
bool walk_must_stop() {
    return GetGlobalStatus()->GetOverwritePauseRequest() == 1 || GetGlobalSystem()->GetValidSD() != 1 ||
           ow_card_set_pending();
}

// Space short (the record mode's order holds) or only a count over its limit (that kind alone
// goes: removing the other kind would never lower the count).
bool space_short(const stOverwriteInfo_t* info) {
    // With two cards in mode 3 the priority picks whose free size counts. A free size equal to the
    // limit is still short here, so at 1000 free and a limit of 1000 the record mode's order
    // applies.
    if (info->record_mode == 3 && info->disk_count == 2) {
        if (info->priority == 1) return info->p1_free_size_k <= info->p1_limit_size_k;
        if (info->priority == 2) return info->p2_free_size_k <= info->p2_limit_size_k;
    }
    return info->free_size_k <= info->limit_size_k;
}

void feed_watchdog() {
    if (ow_services().wdt_update) ow_services().wdt_update(OW_THREAD_ID);
}

bool read_grid_line(int fd, long line_no, int width, std::string* out) {
    std::string buf((size_t)width, '\0');
    ssize_t got = pread(fd, &buf[0], (size_t)width, (off_t)(line_no - 1) * width);
    if (got <= 0) return false;
    buf.resize((size_t)got);
    *out = buf;
    return true;
}
}  // namespace

// Says after a try whether another is needed: 1 to go on, 0 to stop. It also renews the file
// counts in the struct, which the one-card gates of OW_Do_normal_remove and OW_Do_event_remove
// read at the next try. The free sizes are not measured here, just compared as the struct holds
// them.
int OW_Check_more_remove(stOverwriteInfo_t* info) {
    CGlobalSystem* sys = GetGlobalSystem();
    info->normal_cur = sys->GetNormalFileCount();
    info->event_cur = sys->GetEventFileCount();
    const int mode = info->record_mode;
    const char* word[2] = {"Break", "Continue"};
    if (mode == 1 || mode == 2 || mode == 4) {
        int more = info->free_size_k < info->limit_size_k;
        LOG_D("free sizeK %d, limit sizeK %d, Overwrite %s\n", info->free_size_k, info->limit_size_k, word[more]);
        // Mode 2 limits the number of event files, modes 1 and 4 that of normal files. The other
        // kind's count is logged but does not prolong the loop.
        if (mode == 2) {
            more = more || info->event_cur > info->event_max;
            LOG_D("Event Cur:%d, Max:%d, Normal Cur:%d, Max:%d, Overwrite %s\n", info->event_cur, info->event_max,
                  info->normal_cur, info->normal_max, word[more]);
        } else {
            more = more || info->normal_cur > info->normal_max;
            LOG_D("Normal Cur:%d, Max:%d, Event Cur:%d, Max:%d, Overwrite %s\n", info->normal_cur, info->normal_max,
                  info->event_cur, info->event_max, word[more]);
        }
        return more;
    }
    // One card shared by both kinds goes by used size, not free size: 600 normal and 500 event
    // against a media limit of 1000 makes 1100, so the loop continues. Either count over its
    // maximum is enough as well.
    if (mode == 3 && info->disk_count != 2) {
        info->media_used_size_k = info->normal_used_size_k + info->event_used_size_k;
        int more = info->media_used_size_k > info->media_limit_size_k || info->normal_cur > info->normal_max ||
                   info->event_cur > info->event_max;
        LOG_D("normal used sizeK %d, event used sizeK %d\n", info->normal_used_size_k, info->event_used_size_k);
        LOG_D("media used sizeK %d, media limit sizeK %d, Overwrite %s\n", info->media_used_size_k,
              info->media_limit_size_k, word[more]);
        LOG_D("Normal Cur:%d, Max:%d, Event Cur:%d, Max:%d, Overwrite %s\n", info->normal_cur, info->normal_max,
              info->event_cur, info->event_max, word[more]);
        return more;
    }
    // With two cards, priority 1 goes by the P1 free size and the normal count, priority 2 by the
    // P2 free size and the event count. Any other priority ends the loop.
    if (mode == 3) {
        if (info->priority == 1) {
            info->p1_normal_cur = sys->GetNormalFileCount_P1();
            int more = info->p1_free_size_k < info->p1_limit_size_k || info->p1_normal_cur > info->normal_max;
            LOG_D("P1 free sizeK %d, limit sizeK %d, Overwrite %s\n", info->p1_free_size_k, info->p1_limit_size_k,
                  word[more]);
            LOG_D("P1 Normal Cur:%d, Max:%d, Overwrite %s\n", info->p1_normal_cur, info->normal_max, word[more]);
            return more;
        }
        if (info->priority == 2) {
            info->p2_event_cur = sys->GetEventFileCount_P2();
            int more = info->p2_free_size_k < info->p2_limit_size_k || info->p2_event_cur > info->event_max;
            LOG_D("P2 free sizeK %d, limit sizeK %d, Overwrite %s\n", info->p2_free_size_k, info->p2_limit_size_k,
                  word[more]);
            LOG_D("P2 Event Cur:%d, Max:%d, Overwrite %s\n", info->p2_event_cur, info->event_max, word[more]);
            return more;
        }
        return 0;
    }
    LOG_E("unknown record mode!!\n");
    return 0;
}

// Walks the marker list chosen by ne_type and priority from its first line and ends at the first
// hour it can finish or must leave unfinished. Returns 1 once an existing hour folder was met,
// even if its files did not all go, else 0. `request` is written only to pass on a stop (-1) or a
// skip (-2), so the caller must set it to 0 beforehand.
int OW_Do_remove_file(stOverwriteInfo_t* info, int* request) {
    LOG_D("RecordMode(%d), DiskCount(%d), N/E(%d), P1/P2(%d)\n", info->record_mode, info->disk_count, info->ne_type,
          info->priority);
    char list[64];
    if (!OW_get_rtx_list(info, list, sizeof list)) return 0;
    int fd = bsp_open(list, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_D("error : file open [ %s]\n", list);
        return 0;
    }
    const int W = get_rtx_line_len(info->ne_type);
    const bool normal = info->ne_type == 0;
    int result = 0;
    std::string raw;
    for (long line_no = 1;; line_no++) {
        if (!read_grid_line(fd, line_no, W, &raw)) break;
        // Cleared lines cost nothing: after days without a restart they are most of the list.
        if ((int)raw.size() != W || raw.back() != '\n' || (int)strlen(raw.c_str()) != W) continue;
        // Only a live line costs this pause. The stop checks come after it, so that they are fresh
        // when the marker is looked up.
        storage_sleep_ms(10);
        int status = GetGlobalRegister()->sys_status.load();
        // Any system status other than 0 ends the walk, and the -1 also ends the loop in
        // OW_Do_remove, which would otherwise start another try.
        if (status != 0) {
            LOG_D("function return. GetGlobalRegister()->sys_status(%d)\n", status);
            bsp_close(fd);
            *request = -1;
            return 0;
        }
        // A paused overwrite or an unusable card (unmounted for the Wi-Fi card control, pulled)
        // shows every marker as missing: clearing those lines would lose the hours for the run.
        if (OW_Is_quit() || walk_must_stop()) {
            bsp_close(fd);
            *request = -1;
            return 0;
        }
        // The width includes the line end: a width of 30 leaves a marker path of 29 characters.
        std::string marker = raw.substr(0, (size_t)W - 1);
        struct stat st;
        // A marker that is gone has nothing left to remove. Clearing its line lets later walks
        // pass it without the pause and the lookup.
        if (bsp_stat(marker.c_str(), &st) != 0) {
            rtx_list_clear_line(list, line_no, W, marker.c_str());
            continue;
        }
        char folder[128];
        // Zero means that the hour's files may go but the hour itself stays: its folder, marker
        // and list line are then left alone further down.
        const int removable_hour = get_rtx_hour_folder(marker.c_str(), info->ne_type, folder, sizeof folder);
        if (!dir_exists(folder)) continue;
        result = 1;
        char target[64];
        // The number of recordings listed for this hour is compared below with the lines really
        // read, which tells a finished hour from one cut short.
        int listed = get_ow_target_list(info, target, sizeof target, folder);
        int lines_read = 0, outcome = 0;
        if (listed > 0) {
            FILE* t = bsp_fopen(target, "r+");
            if (!t) {
                LOG_D("error : file open [ %s]\n", target);
            } else {
                fork_prevent_dup_fp(t);
                outcome = remove_ow_filelist_file(t, info, &lines_read);
                fclose(t);
            }
        }
        if (outcome == -1) {
            *request = -1;
            break;
        }
        if (outcome == -2) {
            *request = -2;
            break;
        }
        // With 12 listed and 5 read the walk ends here and the marker stays, so the next try meets
        // the same hour again. A list that could not be opened counts as 0 lines read and ends
        // here too. An hour with nothing listed passes, so that its folder can go.
        if (listed != 0 && listed != lines_read) break;  // the hour still holds recordings
        _remove(target);
        // Such an hour stays in the list, so the walk has to move on to the next marker to find
        // more room.
        if (!removable_hour) {
            LOG_D("do not update rtx list, continue\n");
            continue;
        }
        // Files of this hour are still to be tried again. Folder, marker and list line must stay
        // until then, or the next try could not find the hour.
        if (ow_check_target_life_count(info, target, 0) > 0) {
            LOG_D("retry %s one-more\n", folder);
            break;
        }
        // Only an empty hour folder goes; files no list named stay with it.
        if (!storage_stop_requested()) bsp_rmdir(folder);
        // The remembered target belongs to the hour just finished; it is emptied so that the next
        // hour does not take over its path and count. The range test guards the array index.
        if (info->priority >= 0 && info->priority <= 2) {
            stOverwriteTarget_t& slot = info->target_slot[info->priority];
            if (normal) {
                slot.normal_count = 0;
                memset(slot.normal_path, 0, sizeof slot.normal_path);
            } else {
                slot.event_count = 0;
                memset(slot.event_path, 0, sizeof slot.event_path);
            }
        }
        // Makes the word non-zero even for an hour that listed no recordings, so that OW_Do_remove
        // counts the try as a success of this kind and does not turn to the other one.
        try_word(info, normal) += 4;
        std::string day(folder);
        // Cuts the slash and a two-character hour name: "/x/day/07" becomes "/x/day". A path
        // shorter than three characters becomes empty.
        day.resize(day.size() >= 3 ? day.size() - 3 : 0);
        // The marker's file name is its last RTX_NAME_LEN characters, and the first 12 of these
        // select the markers to remove. The marker must be at least that long, otherwise the start
        // position wraps round and substr throws.
        const std::string hour_prefix = marker.substr(marker.size() - RTX_NAME_LEN, 12);
        remove_pattern_rtx(day.c_str(), hour_prefix.c_str());
        // Cleared after the marker is removed: if the run ends between the two, the line names a
        // missing marker and the next walk clears it.
        rtx_list_clear_line(list, line_no, W, marker.c_str());
        LOG_D("rtx file remove and update rtx-list\n");
        break;
    }
    bsp_close(fd);
    return result;
}

// Sets ne_type first, because OW_Do_remove_file chooses its list and line width by it. Returns
// that function's result, or 0 when nothing was tried.
int OW_Do_normal_remove(stOverwriteInfo_t* info, int* request) {
    info->ne_type = 0;
    const int mode = info->record_mode;
    if (mode == 3 && info->disk_count == 1) {
        // On one card in mode 3 each kind is held to its own share. With 500 used of 800 and 10
        // files of 20 nothing normal goes, even if the events are over their limit. The other
        // layouts have no gate here, since OW_Do_remove has already chosen the kind.
        if (info->normal_used_size_k <= info->normal_limit_size_k && info->normal_cur <= info->normal_max) {
            LOG_D("normal used sizeK %d, normal limit sizeK %d, Overwrite %s\n", info->normal_used_size_k,
                  info->normal_limit_size_k, "Skip..");
            return 0;
        }
        return OW_Do_remove_file(info, request);
    }
    if (mode == 1 || mode == 2 || mode == 4 || mode == 3) return OW_Do_remove_file(info, request);
    return 0;
}

// The counterpart for events: ne_type 1 selects the event list, and the same one-card gate applies
// with the event share.
int OW_Do_event_remove(stOverwriteInfo_t* info, int* request) {
    info->ne_type = 1;
    const int mode = info->record_mode;
    if (mode == 3 && info->disk_count == 1) {
        if (info->event_used_size_k <= info->event_limit_size_k && info->event_cur <= info->event_max) {
            LOG_D("event used sizeK %d, event limit sizeK %d, Overwrite %s\n", info->event_used_size_k,
                  info->event_limit_size_k, "Skip..");
            return 0;
        }
        return OW_Do_remove_file(info, request);
    }
    if (mode == 1 || mode == 2 || mode == 4 || mode == 3) return OW_Do_remove_file(info, request);
    LOG_E("unknown record mode!!\n");
    return 0;
}

// Removes hours in up to OW_TRIES tries until OW_Check_more_remove is content. Returns -1 when
// held off by a quit, a pause, a changed card set or a power loss, OW_FAST_RESULT when all tries
// removed nothing and the card is nearly full, else 0. The timer uses the value as its new
// starting count.
int OW_Do_remove(stOverwriteInfo_t* info) {
    info->remove_size_k = 0;
    int tries = OW_TRIES;
    // One flag per priority and kind, valid for this call only: a kind skipped now is tried again
    // in the next pass.
    int skip[6] = {};
    bool stopped = false;
    CGlobalStatus* st = GetGlobalStatus();
    for (;;) {
        // Asked before each try. Leaving here bypasses the failure count below, so an interrupted
        // pass is not held against the card.
        if (OW_Is_quit() || st->GetOverwritePauseRequest() == 1 || ow_card_set_pending()) return -1;
        if (st->GetDC_PowerLoss() == 1) {
            LOG_D("Skip1 MDT Overwrite by DC-off\n");
            return -1;
        }
        storage_sleep_ms(100);
        // The fallbacks below look at what this one try removed; a value left from an earlier try
        // would keep the other kind from its turn.
        info->normal_remove_k = info->p1_normal_remove_k = info->p2_normal_remove_k = 0;
        info->event_remove_k = info->p1_event_remove_k = info->p2_event_remove_k = 0;
        LOG_D("overwrite try count : %d\n", tries);
        // A try may walk a long hour list; the thread's own feed comes only between passes.
        feed_watchdog();
        const int mode = info->record_mode;
        bool go = true;
        // Judged anew at each try: once the first hours have freed enough space, the following
        // tries may go by the count alone.
        const bool by_order = space_short(info);
        // Example: mode 1 with 900 free, a limit of 500 and 120 normal files of at most 100. Space
        // is not short, so only normal files go until the count fits.
        if ((mode == 1 || mode == 4) && !by_order) {
            go = try_kind(info, true, tries, skip);
        } else if (mode == 2 && !by_order) {
            go = try_kind(info, false, tries, skip);
        } else if (mode == 3 && info->disk_count == 2 && info->priority == 1 && !by_order) {
            go = try_kind(info, true, tries, skip);
        } else if (mode == 3 && info->disk_count == 2 && info->priority == 2 && !by_order) {
            go = try_kind(info, false, tries, skip);
        } else if (mode == 1 || mode == 4) {
            // Modes 1 and 4 give up events first and touch normal files only when the events
            // yielded nothing in this try. Mode 2 does the reverse.
            go = try_kind(info, false, tries, skip);
            if (go && info->event_remove_k == 0) {
                LOG_D("event overwrite result 0, try normal overwrite\n");
                go = try_kind(info, true, tries, skip);
            }
        } else if (mode == 2) {
            go = try_kind(info, true, tries, skip);
            if (go && info->normal_remove_k == 0) {
                LOG_D("normal overwrite result 0, try event overwrite\n");
                go = try_kind(info, false, tries, skip);
            }
        } else if (mode == 3 && info->disk_count != 2) {
            // Both kinds get a turn in the same try; the gates in the two remove functions decide
            // which of them really loses files.
            go = try_kind(info, true, tries, skip);
            if (go) go = try_kind(info, false, tries, skip);
        } else if (mode == 3 && info->priority == 1) {
            // The kind whose count is limited at this priority goes last: normal files at priority
            // 1, events at priority 2.
            go = try_kind(info, false, tries, skip);
            if (go && info->p1_event_remove_k == 0) {
                LOG_D("event(p1) overwrite result 0, try normal(p1) overwrite\n");
                go = try_kind(info, true, tries, skip);
            }
        } else if (mode == 3 && info->priority == 2) {
            go = try_kind(info, true, tries, skip);
            if (go && info->p2_normal_remove_k == 0) {
                LOG_D("nromal(p2) overwrite result 0, try event(p2) overwrite\n");
                go = try_kind(info, false, tries, skip);
            }
        } else if (mode != 3) {
            LOG_E("unknown record mode!!\n");
        }
        // A stop request makes the call return 0 without judging failure, and the row of failures
        // stays as it was.
        if (!go) {
            stopped = true;
            break;
        }
        int more = OW_Check_more_remove(info);
        tries--;
        // The tries can run out on the very try that freed enough, so reaching 0 is not yet a
        // failure; remove_size_k decides that below.
        if (tries == 0 || !more) break;
    }
    if (stopped) return 0;
    int result = 0;
    if (tries == 0) {
        LOG_D("overwrite tryCount over!\n");
        if (info->remove_size_k == 0) {
            // Called before the free size is read, so that the verdict rests on the card's state
            // after the tries and not on an earlier figure.
            uppdate_disk_space();
            if ((uint32_t)GetGlobalRegister()->disk_free_kb.load() <= (uint32_t)OW_FAIL_FREE_K) {
                result = OW_FAST_RESULT;
                // An asked pass leaves before the failure is counted. Writers can ask every few
                // seconds, and three such asks would otherwise stop recording for good.
                if (g_asked_pass) {
                    LOG_D("asked overwrite removed nothing: left to the timed passes\n");
                    return result;
                }
                info->fail_count++;
                LOG_D("Warning.. overwrite try 24loop, but remove-size is zero!. current free-size %d KB, overwrite "
                      "fail count %d\n",
                      info->free_size_k, info->fail_count);
                LOG_D("overwrite speed set more faster(%d)\n", result);
            }
            // The third failure in a row stops recording: counts 1 and 2 only shorten the wait for
            // the next pass. Nothing is done when disk_full is already set.
            if (info->fail_count > 2 && info->disk_full == 0) {
                regSet_recordOndisable_SDfull(1);
                GetGlobalRegister()->disk_full_normal = 1;
                LOG_D("OVERWRITE FAIL!!!!\n");
                OW_card_full_stop(info);
            }
        }
    }
    // Any removal ends the row of failures.
    if (info->remove_size_k > 0 && info->fail_count != 0) info->fail_count = 0;
    return result;
}

// Returns 1 when a changed card set was taken over, else 0. Must run on the thread that does the
// removal, between removals, as it resets what they work with.
int OW_apply_card_set(stOverwriteInfo_t* info) {
    // The change is taken last in this test, so without a usable card it stays pending for a later
    // pass.
    if (!gbl || GetGlobalSystem()->GetValidSD() != 1 || !ow_card_set_take()) return 0;
    const int was = info->disk_count;
    OW_Calculate_limit(info);
    // Priority, failures, targets and life counts all refer to the former cards. Kept, they would
    // point the next removal at old paths or let old failures count against a new card.
    info->priority = 0;
    info->fail_count = 0;
    memset(info->target_slot, 0, sizeof info->target_slot);
    memset(info->life_count, 0, sizeof info->life_count);
    make_rtx_list_2SD_beside(3);
    LOG_D("card set changed: overwrite limits and hour lists remade for %d card(s) (were %d)\n", info->disk_count,
          was);
    return 1;
}

// One complete check of the cards, with removal where needed. The result is that of OW_Do_remove,
// or 0 when no removal ran, and is meant for delete_timer_passed.
int DeleteFile_pass(stOverwriteInfo_t* info, time_t now, int kind) {
    int result = 0;
    // OW_Do_remove is not told the kind of pass, so it reads this flag. It is cleared again at the
    // end, and the start-up removal therefore counts as not asked.
    g_asked_pass = kind == DELETE_PASS_ASKED;
    if (GetGlobalSystem()->GetValidSD() == 1 && info->check_stop == 0) {
        // Comes before the checks, since it can change disk_count and the limits by which they are
        // chosen and made.
        OW_apply_card_set(info);
        if (driving_sd_check()) delete_driving_sd();
        bool needed = false;
        if (info->record_mode == 3 && info->disk_count == 2) {
            // Each of the two cards is checked and emptied on its own; the priority must be set
            // before OW_Do_remove, which selects lists and limits by it.
            if (OW_Check_Disk_P1(info) == 1) {
                needed = true;
                info->priority = 1;
                result = OW_Do_remove(info);
                on_remove_mdt();
            }
            if (OW_Check_Disk_P2(info) == 1) {
                needed = true;
                info->priority = 2;
                result = OW_Do_remove(info);
                on_remove_mdt();
            }
        } else if (OW_Check_Disk(info) == 1) {
            needed = true;
            info->priority = 0;
            result = OW_Do_remove(info);
            on_remove_mdt();
        }
        // The failures that stop recording for good must come in a row: a pass that found room
        // enough ends the row.
        if (!needed && info->check_stop == 0 && !delete_pass_busy()) info->fail_count = 0;
        // The change of card is only requested here, with the time of the pass, while
        // Overwrite_Init carries it out directly.
        if (Check_2SD_Switch() == 1) sd_change_request_set(now);
    } else if (info->check_stop == 1) {
        LOG_D("Overwrite checked always Stop:         [STOP]\n");
    }
    g_asked_pass = false;
    return result;
}

// 1 while passes must wait: any system status, a power loss or a paused overwrite. DeleteFile_pass
// also uses it so that a check made in such a state does not end the row of failures.
int delete_pass_busy() {
    return GetGlobalRegister()->sys_status.load() != 0 || GetGlobalStatus()->GetDC_PowerLoss() == 1 ||
                   GetGlobalStatus()->GetOverwritePauseRequest() == 1
               ? 1
               : 0;
}

namespace {
// A writer met a full card: the next pass comes early (but never closer than 5 s to the last
// one, so a card that stays full does not keep the thread walking its folders).
std::atomic<int> g_pass_asked{0};
// Counted in thread loops of about 100 ms, so 50 of them make the 5 s.
constexpr int kAskedPassTicks = 50;
}  // namespace

// Only raises a flag; the pass itself runs later on the delete thread. Several asks before that
// merge into one.
void DeleteFile_AskPass() {
    g_pass_asked = 1;
}

// Counts one tick and names the pass now due, or 0. The counters run on while busy, so a timed
// pass that fell due meanwhile (counter at 650, say) starts at the first free tick. Otherwise 600
// ticks make about a minute.
int delete_timer_tick(stDeleteTimer* t, int busy) {
    t->counter++;
    t->since_pass++;
    if (busy) return 0;
    if (t->counter >= 600) return DELETE_PASS_TIMED;
    // A held ask is dropped, not kept: the timed pass that comes next covers it.
    if (t->asks_held) {
        g_pass_asked = 0;
        return 0;
    }
    // The spacing is tested before the flag is taken: an ask at tick 20 stays raised and is served
    // at tick 50. The exchange reads and clears in one step, so an ask arriving at that moment is
    // not lost.
    if (t->since_pass >= kAskedPassTicks && g_pass_asked.exchange(0)) return DELETE_PASS_ASKED;
    return 0;
}

// To be called after each pass with its result, or the same pass would fall due again at the next
// tick.
void delete_timer_passed(stDeleteTimer* t, int result, int kind) {
    t->since_pass = 0;
    // After a pass where nothing could go the timed passes (20 s apart then) are enough.
    t->asks_held = result == OW_FAST_RESULT;
    if (kind == DELETE_PASS_ASKED) return;  // the timed passes keep their times
    t->counter = 0;
    // The result shortens the next wait: a start at 400 leaves 200 ticks, about 20 s. A held-off
    // pass (-1) starts from 0 and waits the full minute.
    if (result >= 0) t->counter = result;
}

// One step of the thread: counts, runs a pass when due and returns its kind, or 0.
int DeleteFile_tick(stDeleteTimer* t, stOverwriteInfo_t* info, time_t now) {
    // A changed card set is taken at the next pass that can take it, not a minute later; while
    // no pass can (no usable card, recording stopped by a full card) the passes keep their times.
    if (ow_card_set_pending() && t->counter < 599 && GetGlobalSystem()->GetValidSD() == 1 && info->check_stop == 0)
        t->counter = 599;
    const int kind = delete_timer_tick(t, delete_pass_busy());
    if (!kind) return 0;
    delete_timer_passed(t, DeleteFile_pass(info, now, kind), kind);
    g_passes++;
    return kind;
}

// Makes room once at start-up, before the regular passes. Returns 0 in every case, also when it
// did nothing because the shared data is missing or the system is ending.
int Overwrite_Init() {
    LOG_D("START OVERWRITE INIT!\n");
    stOverwriteInfo_t* info = OW_get_info();
    // Wipes limits, targets and the failure row, so the struct must not be in use by the thread at
    // this time.
    memset(info, 0, sizeof *info);
    if (!gbl || (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE) != 0) return 0;
    CGlobalSystem* sys = GetGlobalSystem();
    info->overwrite_enable = SYS.usr_cfg.overwrite;
    info->start_normal_seq_num = sys->GetNormalFileSeqNum() - 1;
    info->start_event_seq_num = sys->GetEventFileSeqNum() - 1;
    if (sys->GetValidSD() == 1) {
        DeleteEmptyFolderListAt(ow_now());
        OW_Calculate_limit(info);
        // A card given up before this pass: the start-up lists still hold its hours.
        OW_apply_card_set(info);
        // Same choice of cards as in DeleteFile_pass. The results are dropped, but a failure here
        // already counts as the first of a row.
        if (info->record_mode == 3 && info->disk_count == 2) {
            if (OW_Check_Disk_P1(info) == 1) {
                info->priority = 1;
                OW_Do_remove(info);
                on_remove_mdt();
            }
            if (OW_Check_Disk_P2(info) == 1) {
                info->priority = 2;
                OW_Do_remove(info);
                on_remove_mdt();
            }
        } else if (OW_Check_Disk(info) == 1) {
            info->priority = 0;
            OW_Do_remove(info);
            on_remove_mdt();
        }
        if (Check_2SD_Switch() == 1) SD_Change_Disk();
        if (driving_sd_check()) delete_driving_sd();
    }
    LOG_D("END OVERWRITE INIT!\n");
    return 0;
}

// Set to end the thread at once, outside the ordered shutdown (the owner then joins it).
static std::atomic<int> g_delete_stop{0};
// 1 from the thread's start until it returns.
static std::atomic<int> g_delete_running{0};

namespace {
void* delete_thread_body();
}  // namespace

// The body has several ways out; wrapping it clears the running mark on each of them.
void* DeleteFileThread(void*) {
    g_delete_running = 1;
    void* r = delete_thread_body();
    g_delete_running = 0;
    return r;
}

// Lets the owner set the mark before the new thread has run its first line, so that
// DeleteFileThread_Running does not read 0 in between. A 0 takes the mark back.
void DeleteFileThread_Starting(int starting) {
    g_delete_running = starting;
}

int DeleteFileThread_Running() {
    return g_delete_running.load();
}

namespace {
// Leaves at once, with nothing registered, when the shared data is missing or the system is
// ending. Otherwise it registers, loops, and undoes its registrations on both ways out.
void* delete_thread_body() {
    if (!gbl || (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE) != 0) return nullptr;
    CGlobalSystem* sys = GetGlobalSystem();
    CGlobalStatus* st = GetGlobalStatus();
    const st_OVERWRITE_SERVICES& svc = ow_services();
    sys->RegSDAccessThread(OW_THREAD_ID);
    st->SetThreadB(OW_THREAD_ID, 1);
    if (svc.wdt_register) svc.wdt_register(OW_THREAD_ID, 1);
    stDeleteTimer timer;
    for (;;) {
        // The direct way out: it does not wait for its turn in the shutdown and does not report
        // readiness, but must still drop the card access, the watchdog entry and the thread mark.
        if (g_delete_stop.load()) {
            sys->UnRegSDAccessThread(OW_THREAD_ID);
            if (svc.wdt_register) svc.wdt_register(OW_THREAD_ID, 0);
            st->SetThreadB(OW_THREAD_ID, 0);
            return nullptr;
        }
        // Fed on each round, also while waiting for shutdown; during a long removal OW_Do_remove
        // feeds it itself.
        if (svc.wdt_update) svc.wdt_update(OW_THREAD_ID);
        // The ordered shutdown has two steps. First the thread gives up card and watchdog and
        // reports itself ready, once, because its mark is then cleared. It stays alive without
        // running passes until the shutdown number reaches its own id.
        if (st->GetThreadQuit() >= 1) {
            if (st->GetThreadB(OW_THREAD_ID)) {
                LOG_D("DeleteFile Quit : Ready\n");
                sys->UnRegSDAccessThread(OW_THREAD_ID);
                if (svc.wdt_register) svc.wdt_register(OW_THREAD_ID, 0);
                st->SetThreadB(OW_THREAD_ID, 0);
                st->SetShutdownThreadB(OW_THREAD_ID, 1);
            }
            if (st->GetShutdown() >= (unsigned)OW_THREAD_ID) {
                LOG_D("%s GetGlobalStatus()->GetShutdown() -%d/%d\n", GetThreadName2(), (int)st->GetShutdown(),
                      OW_THREAD_ID);
                sys->UnRegSDAccessThread(OW_THREAD_ID);
                st->SetShutdownThreadB(OW_THREAD_ID, 0);
                LOG_D("%s Thread End\n", GetThreadName2());
                return nullptr;
            }
            storage_sleep_ms(100);
            continue;
        }
        // This pause is the unit of the timer: changing it changes the minute between timed passes
        // and the 5 s spacing of asked ones. The time a pass takes comes on top.
        storage_sleep_ms(100);
        DeleteFile_tick(&timer, OW_get_info(), ow_now());
    }
}

}  // namespace

// Read at the top of the thread's loop, so the thread ends there and not in the middle of a pass.
// The value stays set: it must be put back to 0 before the thread is started again, or the new one
// ends at once.
void DeleteFileThread_RequestStop(int stop) {
    g_delete_stop = stop;
}

unsigned delete_thread_passes() { return g_passes.load(); }

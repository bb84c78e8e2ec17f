// The overwrite manager's lists: the hour lists built from the cards' markers at start-up and
// sorted oldest hour first, and the per-hour target lists of recordings, oldest first, from
// which one recording at a time is removed.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "overwrite.h"

// Target lists by kind and card selection (priority 0 all cards, 1 P1, 2 P2). Lines are
// full .mdt paths on a fixed grid: 70 bytes (normal, name at 35), 69 (event, name at 34).
constexpr const char* OW_LIST_N_TARGET = "/tmp/ov_list_n_target";
constexpr const char* OW_LIST_E_TARGET = "/tmp/ov_list_e_target";
constexpr const char* OW_LIST_N_TARGET_P1 = "/tmp/ov_list_n_target_p1";
constexpr const char* OW_LIST_N_TARGET_P2 = "/tmp/ov_list_n_target_p2";
constexpr const char* OW_LIST_E_TARGET_P1 = "/tmp/ov_list_e_target_p1";
constexpr const char* OW_LIST_E_TARGET_P2 = "/tmp/ov_list_e_target_p2";
constexpr int OW_TARGET_LINE_NORMAL = 70;
constexpr int OW_TARGET_LINE_EVENT = 69;
constexpr int OW_TARGET_NAME_NORMAL = 35;
constexpr int OW_TARGET_NAME_EVENT = 34;

// Rebuilds the hour lists: bit 1 the normal lists, bit 2 the event lists.
void make_rtx_list_2SD(int flags);
// The same at run time, while the record thread adds markers: the lists are built beside the
// live ones and put in their place under the lists' lock, so the record thread does not wait
// for the walk of the cards; when it changed a list meanwhile the walk is made again under the
// lock.
void make_rtx_list_2SD_beside(int flags);
// Removes the six target lists and the six hour lists.
void clear_ow_list_files();
// Sorts an hour list in place (type 1 normal, 2 event): one marker per clock hour (the highest
// sequence), oldest hour first; markers whose hour folder is gone are removed from the card.
void sort_rtx_file_2SD(char* list, int type);
// Exchange sort of the hour-list arrays (order receives the line indexes, -1 = leave out).
void sequence_sort(int* date, int* hour, unsigned long long* seq, int* order, int count);

// The hour list of ne_type and priority into `name`; 1 when it exists and holds data.
int OW_get_rtx_list(stOverwriteInfo_t* info, char* name, int len);
// The target list of ne_type and priority into `name` (empty for an unknown priority).
void get_ow_filelist_name(stOverwriteInfo_t* info, char* name, int len, int);
// The target list of an hour folder into `name`, made when needed; the recordings it lists.
int get_ow_target_list(stOverwriteInfo_t* info, char* name, int len, const char* hour_folder);
// Makes the target list of an hour folder; the recordings it lists (0 when none).
int make_ow_target_list(stOverwriteInfo_t* info, const char* hour_folder);
// Sorts a target list by sequence (type 1 normal, 2 event); lines without a valid name go.
void sort_overwrite_file_2SD(char* list, int type);
// Mode 0 count - 1, 1 := 2, 2 := 0, 3 := 2 unless above 0, other := 0; the new count (0 for a
// list name not in the table).
int ow_check_target_life_count(stOverwriteInfo_t* info, const char* list, int mode);
// Removes the oldest recording (its .mdx, then its .mdt) of an open target list and clears its
// line: 1 removed, 0 none left, -2 the oldest is the recording in progress (or newer), -1 quitting.
int remove_ow_filelist_file(FILE* list, stOverwriteInfo_t* info, int* lines_read);
// Removes every entry of the folder that is not a folder and whose name contains the pattern;
// the number of names matched.
int remove_pattern_rtx(const char* folder, const char* pattern);

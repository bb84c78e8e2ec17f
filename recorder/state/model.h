// Model of the running recorder and the feature predicates. Every per-model difference is
// decided through these functions; no other code compares model numbers itself.
#pragma once

enum en_ModelType {
    MODEL_ZN3300 = 0,
    MODEL_RZ6 = 1,
    MODEL_CORVIN_S = 2,
    MODEL_PAVON = 3,
    MODEL_MW4200T = 4,
    MODEL_KL6100 = 5,
    MODEL_RZ5 = 6,
    MODEL_MW4200D = 7,
    MODEL_UNKNOWN = 8,  // name of the table's last row; never the running model
    MODEL_COUNT = 9,
};

// Hardware classes derived from "/proc/orva_model".
enum { HW_CLASS_DEFAULT = 0, HW_CLASS_ZN3300T = 1, HW_CLASS_PAVON = 2 };

extern const char* const model_str_name[MODEL_COUNT];

// Start-up (single-threaded): clear, then detect once.
void model_init();
void model_update_type(int hw_class, int vendor);
void model_ctx_set_type(int type);

int get_model_type();
const char* get_model_name();

int model_check_zn3300();
int model_check_rz6();
int model_check_corvinS();
int model_check_pavon();
int model_check_mw4200t();
int model_check_kl6100();
int model_check_rz5();
int model_check_mw4200d();

void model_set_gps_reset();
int model_get_gps_reset();

int GetGSnrAlgorithm();
int GetGSensorRangeSpec();

// Feature predicates (1 or 0). Names as the rest of the system calls them.
int IsSupportGpsFilter();
int IsSupportMiniPlayer();
int IsSupportMultiChannelVideo();
int IsSupportAudioRecord();
int IsSupportTvOut();
int IsSupportJunctionBox();
int IsSupportSpeedSource();
int IsSuppurtCarefulDrivingAlert();
int IsSupportVoiceAlarm();
int IsSupportTavimo();
int IsSupportUserPasswd();
int IsSupportAlarmOut();
int IsSupportAutoFormat();
int IsNeedToUpdateMasterIni();
int IsSupportDriverInf();
int IsSupportNetSendTrigger();
int IsSupportNetZLX();
int IsSupportNetVelmor();
int IsSupportNetZLX4();
int IsSupportNetTramo();
int IsSupportNetVosk();
int IsSupportRecordByAccChange();
int IsSupportNetworkByAccChange();
int IsSupportShutdownLog();
int IsSupportSDCardPowerOff();
int IsSupportReduceSDCardUnmountTime();
int IsSupportSimpleLED();
int IsSupportNoRebootByAccChange();
int IsSupportFirstMdt();
int IsSupportZAxisUse();
int IsSupportGsensorRange4G();
int IsSupportECallEvent();
int IsSupportGsnrCustom();
int IsSupportGsnrCalibrationShortKey();
int IsSupportDrvFormatV4();
int IsSupporGNSS();
int IsSupporParkingShutdown();
int IsSupport_use_extra_avg_point();
int IsUnSupporGyroSensor();
int IsUnSupport3GDetach();
int IsSupportAudioChimeType();

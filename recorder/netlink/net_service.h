// Choice of the network service and the settings file handed to the network program.
#pragma once

// Chooses the network service type from the settings and the model and stores it in the
// register word net_service_type (0 off, 1 ZLX, 2 Tramo, 3 VOSK, 4 ZLX4, 5 Velmor).
void update_vendor_info();
// TODO(build-order): the network loader of start-up.
void netSrv_load_StaticParam();
// TODO(build-order): writes "/tmp/net_config.ini" before the network program is started.
void make_net_config();
// 1 when the service type is 1 (the fleet uploader).
int Check_NetZLX_enable();

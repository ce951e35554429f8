/*
 * vorlanic.h - the host's view of the Vorlanic base-station library.
 *
 * A host program initialises the library, lists and opens its base stations,
 * configures and starts answer collection and receives what the stations send
 * through one callback.  Every function returns an int status (see "Results").
 *
 * Threads
 * -------
 * Exported functions run on the caller's thread, and any host thread may call
 * any of them at any time:
 *
 *  - Calls on different devices run side by side.
 *  - Requests to one device take turns, in the order they came: a second
 *    request waits for the first one's answer, within its own time-out, and
 *    never takes that answer for its own.  One that cannot get its turn in
 *    time returns ERR_TIMEOUT and sends nothing.  A whitelist read-back, a
 *    sign-in poll and the sign-in close each hold the device's turn while
 *    they read.  The library's keep-alive is never sent while a request
 *    awaits its answer, yet it goes out once per interval however busy the
 *    device is (at worst once the request in flight has ended).  It never
 *    waits for room: one that cannot go out whole at once is left for the
 *    next interval, so a station whose line takes no bytes holds up no other
 *    station's answers.
 *  - A reply carries no request number, so the library cannot tell whom it
 *    answers.  After a frame that awaits no answer (the keep-alive,
 *    ZREDU_UpdateTime, ZREDU_Program_Over) and after a request that timed
 *    out, the next request, whitelist read-back or sign-in read of that
 *    device first waits until the answer the station may still send has
 *    come, or 25 ms have passed, and drops it.  That wait is not taken from
 *    the request's time-out, and it ends as soon as the answer is in.  What
 *    remains: a reply that comes later than those 25 ms, after the next
 *    request has been sent, is taken as that request's own, which then
 *    returns what the late reply says (success and the wrong data, or the
 *    wrong failure).  A host that gives a request too short a time-out for
 *    its station should not trust the request after it.
 *  - ZREDU_CloseDevice may be called while other threads are inside calls on
 *    that device: they are woken and return a failure soon (mostly 0, "no
 *    open device"), and nothing they use is freed until they have left.  A
 *    second close of the same device returns 0.  ZREDU_Release does the same
 *    for every device.  A call that holds a device never moves on to another
 *    station that is opened under the same number meanwhile.
 *  - Closing a device ends its sign-in worker.
 *  - The answer configuration (ZREDU_SetWorkMode) is one for the library;
 *    every start frame carries one whole configuration, the last stored.
 *  - ZREDU_SetCallbackAddr returns once no call of the callback it replaced
 *    is running (except from inside the callback, where it returns at once),
 *    so a host may free what the old callback used as soon as it returns.
 *  - A host may exit, or unload the library, without ZREDU_Release while
 *    devices are open: the process ends normally.  The library stays in
 *    memory until the process ends (the shared object from its first load,
 *    the DLL from its first ZREDU_Init or ZREDU_OpenDevice): dlclose and
 *    FreeLibrary leave it loaded, so its threads never run on unloaded code.
 *    Its state stays with it.  A later dlopen or LoadLibrary finds the
 *    callback set before, which is called again as soon as a station is
 *    opened; without ZREDU_Release, the devices are still open and their
 *    events still come.  So set the callback again after loading the
 *    library, and before unloading a module of the host's that holds the
 *    callback, set it to null (ZREDU_SetCallbackAddr(NULL), which returns
 *    once no call of it runs; ZREDU_Release first ends every device).
 *
 * The callback is called on the library's own threads: the receive thread of a
 * device (EVENT_RAW_FRAME), the answer thread (EVENT_ANSWERS, with answers
 * and with the hand raises it takes first, EVENT_ERROR, EVENT_DISCONNECTED),
 * the monitor thread (EVENT_HANDS, EVENT_ERROR, EVENT_DISCONNECTED) and the
 * sign-in worker (EVENT_SIGN_IN, EVENT_SIGN_IN_TIME); "Events" below tells how
 * to tell a hand raise from an answer.  Only EVENT_UPGRADE_PROGRESS comes on
 * the host's own thread, from inside the upgrade call.  On POSIX one reader thread reads
 * every serial port and never calls the host itself: it queues their raw
 * frames, in order, to one thread that hands them over, acting for each call
 * as that device's receive thread (the rules below apply as written).  A
 * raw-frame callback that takes long there delays the raw frames of every
 * serial port, and the answers and hand raises of every port that sent a raw
 * frame meanwhile (each port's uploads wait until its raw frames before them
 * have been handed over, so that their order holds); no port stops being
 * read and nothing is lost.  The data pointer
 * is valid only during the call: copy what you keep.  The callback must not
 * throw: an exception that reaches a receive thread ends the reading of that
 * device, which is then reported as disconnected.
 *
 * A call made from inside the callback never waits for a thread that may be
 * waiting for it.  It returns ZREDU_ERR_IN_CALLBACK (ERR_LOCK, -10) at once
 * and changes nothing when it would:
 *  - wait for the very thread the callback runs on: ZREDU_CloseDevice of the
 *    device being handled, ZREDU_StopRecvData of it, and every answer start
 *    and stop and radio-test start and stop (ZREDU_Start, ZREDU_AnswerStart,
 *    ZREDU_Stop, ZREDU_AnswerStop, ZREDU_AutoTest, ZREDU_ConcurrentTest) made
 *    on the thread they would wait for;
 *  - wait for another callback: ZREDU_CloseDevice of a device that another
 *    library thread is handling at that moment (its receive thread, a
 *    delivery thread visiting it, or its sign-in worker inside the callback);
 *  - ZREDU_Release, from inside any callback, EVENT_UPGRADE_PROGRESS
 *    included;
 *  - await a reply from the device whose EVENT_RAW_FRAME, EVENT_ANSWERS or
 *    EVENT_HANDS is being handled: that device's receive thread, the only one
 *    that hands replies over, waits for the callback;
 *  - start or stop the reading of the device whose EVENT_RAW_FRAME,
 *    EVENT_ANSWERS or EVENT_HANDS is being handled (ZREDU_StartRecvData,
 *    ZREDU_StopRecvData, ZREDU_GetWhitelist, ZREDU_SignInClose): a host
 *    thread stopping it may be waiting for the visit that calls the
 *    callback.
 * A close made from inside the callback (EVENT_UPGRADE_PROGRESS included)
 * does not wait for the other calls in flight on that device; the last of
 * them to leave closes the port.  An upgrade whose station was closed from
 * its progress callback ends with 0.  Requests made from inside the callback
 * should carry a time-out.

 * Texts are 8-bit; the non-ASCII ones (the wrong and right marks in answers,
 * the allocation-failure message) are in the GBK code page (936).
 */
#ifndef VORLANIC_H
#define VORLANIC_H

#include <stddef.h>

/* Calling conventions: meaningful on 32-bit Windows only. */
#if defined(_WIN32) && !defined(_WIN64)
#define ZREDU_STDCALL __stdcall
#define ZREDU_CDECL __cdecl
#else
#define ZREDU_STDCALL
#define ZREDU_CDECL
#endif

/* Export macro.  The Windows DLL exports its names through a .def file. */
#if defined(_WIN32)
#define ZREDU_API
#elif defined(__GNUC__)
#define ZREDU_API __attribute__((visibility("default")))
#else
#define ZREDU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- Results
 * 1 success; 0 no open device at the given number (or a false answer);
 * negative values are errors.  A frame write that fails inside a function is
 * returned by it unchanged (-1; 0 only on a connection kind no open makes).
 *
 * "The exchange codes", named by every function that sends a request and
 * awaits its reply:
 *   ERR_TIMEOUT    no reply within the time-out, or another request of the
 *                  host's kept the station busy for all of it
 *   ERR_HEADER, ERR_CHECKSUM, ERR_WAIT
 *   ERR_STATUS     the reply's status byte is not 0, or the reply is too
 *                  short for what the request reads
 *   -1             the request could not be written
 *   0              the device was closed while the call waited
 *   ZREDU_ERR_IN_CALLBACK  a request from inside the callback that handles
 *                  this very device's EVENT_RAW_FRAME, EVENT_ANSWERS or
 *                  EVENT_HANDS (see Threads); nothing is sent
 * Functions that list their own reply test (ERR_STATUS, ERR_WAIT) say so.
 *
 * No exception crosses an export: where one's work runs out of memory it
 * returns ERR_HEAP, where a lock or thread cannot be had ERR_LOCK, for
 * anything else unforeseen ERR_FAILED.  Those three are listed below only
 * where they are an expected result.  ZREDU_Release, ZREDU_SetCallbackAddr
 * and ZREDU_GetMiddlewareVer never return them.
 */
enum {
    RES_OK = 1,            /* success */
    RES_NO_DEVICE = 0,     /* no open device at that number */
    ERR_FAILED = -1,       /* nothing usable: transport not opened, write failed,
                              no card number in a list, bad test kind, a direct
                              read failed, whitelist status 0xFE */
    ERR_WHITELIST_FD = -2, /* whitelist status 0xFD */
    ERR_TIMEOUT = -3,      /* no answer within the time-out (whitelist 0xFC) */
    ERR_HEADER = -4,       /* the reply does not begin with 0xB1 */
    ERR_STATUS = -5,       /* the station reported failure, wrong model text,
                              a thread did not end in time, or a reply too short
                              for what the request reads */
    ERR_CHECKSUM = -6,     /* wrong reply checksum */
    ERR_HEAP = -7,         /* memory could not be allocated */
    ERR_ARGUMENT = -8,     /* an argument or configuration text out of range */
    ERR_WAIT = -9,         /* waiting for the reply failed otherwise */
    ERR_LOCK = -10,        /* a lock or the receive thread could not be made, or
                              a call from inside the callback that would wait
                              for its own thread */
    ERR_UNSUPPORTED = -11  /* the station does not offer the feature, or a
                              library thread could not be created */
};
#define ZREDU_ERR_IN_CALLBACK ERR_LOCK

/* ------------------------------------------------------------------ Events
 * EventCallback(device, type, length, data):
 *   EVENT_ANSWERS          length = records in the batch, data = JSON array text
 *                          of answers, or of hand raises (below)
 *   EVENT_ERROR            length = failure code (0x65..0x67 receive buffers,
 *                          1..3 delivery allocations), data = GBK text
 *   EVENT_DISCONNECTED     length 0, data null; sent in every delivery pass
 *                          while the device stays open.  Its read failed
 *                          (the port hung up, the bridge went away): a
 *                          request waiting on it ends at once with
 *                          ERR_FAILED, as every later one does
 *   EVENT_SIGN_IN          length = cards, data = "0000000012;..." text
 *   EVENT_RAW_FRAME        length = frame bytes, data = the whole upload frame
 *   EVENT_SIGN_IN_TIME     length = cards, data = "card,YYYY-MM-DD hh:mm:ss;..."
 *   EVENT_HANDS            length = records, data = JSON array text of hand
 *                          raises
 *   EVENT_UPGRADE_PROGRESS length = image bytes acknowledged so far, data null
 *
 * Hand raises come under either batch event.  While answer collection runs
 * (ZREDU_Start to ZREDU_Stop, ZREDU_AnswerStart to ZREDU_AnswerStop, a radio
 * test), the answer thread delivers a station's hand raises as EVENT_ANSWERS
 * and the monitor thread as EVENT_HANDS, whichever visits the station first;
 * each hand raise arrives once.  Otherwise they come as EVENT_HANDS only.  One
 * call carries one kind of record: answers only or hand raises only.  The
 * objects tell them apart (every value is a string):
 *   answer      "CardID", "RepeatFlag", "Version", then "Answer", "Type"
 *               (1..7), "BigNum", "SmallNum", "IsDigit"; or "Type":"254" and
 *               "BigNum"
 *   hand raise  "CardID", "RepeatFlag", "Version", "Hand":"1"
 * An object with "CardID", "RepeatFlag" and "Version" only is a hand raise
 * its keypad marked, or an answer without answer fields: the other objects of
 * its call tell which, or EVENT_HANDS; an EVENT_ANSWERS call of such objects
 * alone does not.
 */
enum {
    EVENT_ANSWERS = 2,
    EVENT_ERROR = 3,
    EVENT_DISCONNECTED = 4,
    EVENT_SIGN_IN = 5,
    EVENT_RAW_FRAME = 6,
    EVENT_SIGN_IN_TIME = 7,
    EVENT_HANDS = 8,
    EVENT_UPGRADE_PROGRESS = 0xF3
};

typedef void(ZREDU_CDECL *EventCallback)(int device, int type, int length, const char *data);

/* Filled by ZREDU_GetDeviceStatus from the station's two state queries, 79
 * and 94.  Bytes 1..3 are not written. */
typedef struct DeviceStatus {
    unsigned char State79; /* 1: query 79 answered 0, or the query failed;
                              0: answered otherwise */
    unsigned char Reserved[3];
    int State94; /* 1: query 94 answered 1; 0: answered 2; 2: answered
                    neither 1 nor 2, or the query failed */
} DeviceStatus;

typedef char VorlanicDeviceStatusIsEightBytes
    [(sizeof(DeviceStatus) == 8 && offsetof(DeviceStatus, State94) == 4) ? 1 : -1];

/* ------------------------------------------------- Library and devices */

/* Initialise the library.  1, also when it is initialised already: a second
 * call changes nothing.  ERR_LOCK when the device table's lock cannot be
 * taken. */
ZREDU_API int ZREDU_STDCALL ZREDU_Init(void);

/* End the sign-in worker and every library thread, close every open device.
 * 1, also when nothing was initialised.  ZREDU_ERR_IN_CALLBACK from inside
 * the callback or on a library thread, with nothing ended. */
ZREDU_API int ZREDU_STDCALL ZREDU_Release(void);

/* Write the ";"-joined list of HID base stations into `list` (the host's
 * buffer must hold 66,560 bytes).  The number of names (0 when none);
 * ERR_ARGUMENT for a null `list`, with nothing written; ERR_HEAP when the
 * working table cannot be allocated (the list is then empty). */
ZREDU_API int ZREDU_STDCALL ZREDU_EnumDevices(char *list);

/* Open a base station by name: "COMn" (any letter case; on POSIX COMn is
 * /dev/ttyS{n-1}), a POSIX path beginning with "/dev/", or a name from the
 * device list.  The device gets the lowest free number 1..100; the open reads
 * its firmware version (500 ms) and capability block (1000 ms), checks the
 * model text and sends the clock and the attendance reset (their results are
 * not looked at).  A serial port runs raw at 115200 8N1 without software flow
 * control (0x11 and 0x13 are ordinary bytes); hardware flow control stays as
 * the port had it.
 * 1.  ERR_FAILED: a null name, a name too long (11 characters for COMn, 259
 * otherwise), a transport that did not open, 100 devices open.  ERR_HEAP: no
 * memory for the record or its buffers.  ERR_LOCK: the receive thread could
 * not be made.  The exchange codes of the two reads; ERR_STATUS also for a
 * model text that is not the expected one.  ERR_UNSUPPORTED: the monitor
 * thread could not be made.  0: another host thread closed the new device
 * meanwhile.  A failed open leaves nothing open. */
ZREDU_API int ZREDU_STDCALL ZREDU_OpenDevice(const char *name);

/* Close device `device`: calls in flight on it end with 0, its sign-in worker
 * and receive thread end.  1; 0 when it is not open (a second close too);
 * ZREDU_ERR_IN_CALLBACK from a callback that handles this device, or one
 * that would have to wait for a callback, with nothing closed. */
ZREDU_API int ZREDU_STDCALL ZREDU_CloseDevice(int device);

/* Store the host callback (null stops all events).  Always 1; any time.
 * Returns once no call of a callback stored before is running, so what the
 * old callback used may be freed then; from inside the callback it returns
 * at once. */
ZREDU_API int ZREDU_STDCALL ZREDU_SetCallbackAddr(EventCallback callback);

/* Read the station's firmware version (fixed 500 ms wait).  1; 0; the
 * exchange codes (ERR_STATUS also for a reply without the two version
 * bytes); ERR_ARGUMENT for a null major or minor, with nothing sent.  The
 * outputs are written only on success. */
ZREDU_API int ZREDU_STDCALL ZREDU_GetFirmwareVer(int device, unsigned char *major,
                                                 unsigned char *minor);

/* The library's own version: 1.2.  1; ERR_ARGUMENT for a null major or
 * minor, with nothing written.  Needs no ZREDU_Init. */
ZREDU_API int ZREDU_STDCALL ZREDU_GetMiddlewareVer(unsigned char *major, unsigned char *minor);

/* Query the two station states into *status (both fields are always
 * written, also for a device that is not open: State79 0, State94 2).  1;
 * ERR_ARGUMENT for a null status, with nothing sent. */
ZREDU_API int ZREDU_STDCALL ZREDU_GetDeviceStatus(int device, DeviceStatus *status,
                                                  unsigned int timeout);

/* Copy the station's about text (at most `size` bytes, no terminator added:
 * clear the buffer first for a terminated text).  1; 0; the exchange codes,
 * ERR_STATUS meaning reply byte 3 is not 0xEA (or the reply is too short);
 * ERR_ARGUMENT for a negative size or a null buffer with a positive size,
 * with nothing sent or written. */
ZREDU_API int ZREDU_CDECL ZREDU_About(int device, char *buffer, int size, unsigned int timeout);

/* ------------------------------------------------------ Answer collection */

/* Check and store the library-wide answer configuration (sends nothing).
 * mode 1: "type" (0..4); mode 2: "count,type" (count 0..99); mode 3:
 * "count:e1,e2,..." (1..10 entries, each type*64+count with type 0..3, the
 * counts adding up to 1..135).  The mode and the types are checked against the
 * named station's capability block; `timeout` becomes the reply wait of
 * ZREDU_Start and ZREDU_Stop.  1; 0; ERR_UNSUPPORTED (a mode outside 1..3, or
 * a mode or type the station does not offer); ERR_ARGUMENT (text out of
 * range, or a null text, which stores nothing).  A text refused after the
 * mode check leaves what was read. */
ZREDU_API int ZREDU_STDCALL ZREDU_SetWorkMode(int device, int mode, const char *config,
                                              unsigned int timeout);

/* Send the stored configuration and start the answer thread.  Answers
 * staged but not yet delivered are dropped first.  1; 0; ERR_UNSUPPORTED (no
 * configuration, mode or type not offered, or the thread could not be made);
 * the exchange codes; ZREDU_ERR_IN_CALLBACK from a callback on a
 * library thread. */
ZREDU_API int ZREDU_STDCALL ZREDU_Start(int device);

/* Stop answer collection and end the answer thread, waiting for its end at
 * most the configured time-out.  1 (also at once when no answer thread runs);
 * 0; the exchange codes (answers then go on being delivered); ERR_STATUS
 * also when the thread did not end in time; ZREDU_ERR_IN_CALLBACK from a
 * callback on a library thread. */
ZREDU_API int ZREDU_STDCALL ZREDU_Stop(int device);

/* Station settings.  Each: 1; 0; the exchange codes, unless said below. */
/* Sends the local clock (hour, minute, second) and awaits no answer: 1 as
 * soon as the frame is written; 0 (not open, or closed meanwhile);
 * ERR_TIMEOUT when another request kept the station busy for 1 s, with
 * nothing sent; -1 when it could not be written.  `timeout` is not used. */
ZREDU_API int ZREDU_STDCALL ZREDU_UpdateTime(int device, unsigned int timeout);
ZREDU_API int ZREDU_STDCALL ZREDU_Reset(int device, unsigned int timeout);
ZREDU_API int ZREDU_STDCALL ZREDU_SetReaderID(int device, int id, unsigned int timeout);
/* *id is sent and, on success, replaced by the station's answer.  ERR_WAIT
 * when reply byte 3 is 0; ERR_STATUS when the reply is too short;
 * ERR_ARGUMENT for a null id, with nothing sent. */
ZREDU_API int ZREDU_STDCALL ZREDU_QueryReaderID(int device, int *id, unsigned int timeout);
ZREDU_API int ZREDU_CDECL ZREDU_Encrypt(int device, char enable, unsigned int timeout);
/* ERR_UNSUPPORTED when the station offers no register unlock. */
ZREDU_API int ZREDU_STDCALL ZREDU_UnlockRegister(int device, unsigned int timeout);
/* The two radio tests: start 1 starts the answer thread as ZREDU_Start does,
 * start 0 ends it, waiting at most `timeout` for the reply and again for the
 * thread's end.  Answers staged but not yet delivered are dropped first.
 * ZREDU_AutoTest: start 1/0, value 0..255 (checked before the device lookup);
 * ZREDU_ConcurrentTest: start 1/0 (checked after the capability).
 * 1; 0; ERR_ARGUMENT; ERR_UNSUPPORTED (the station does not offer the test,
 * or the thread could not be made); the exchange codes; ERR_STATUS also when
 * the thread did not end in time; ZREDU_ERR_IN_CALLBACK from a callback on a
 * library thread. */
ZREDU_API int ZREDU_STDCALL ZREDU_AutoTest(int device, int start, int value, unsigned int timeout);
ZREDU_API int ZREDU_STDCALL ZREDU_ConcurrentTest(int device, int start, unsigned int timeout);
/* kind 1 or 2, else ERR_FAILED with nothing sent. */
ZREDU_API int ZREDU_STDCALL ZREDU_CarrierTest(int device, int kind, unsigned int timeout);

/* ---------------------------------------------- Attendance and sign-in */

/* Attendance for all: 1; 0; ERR_UNSUPPORTED when the station does not offer
 * it, with nothing sent; the exchange codes. */
ZREDU_API int ZREDU_STDCALL ZREDU_Att_All_Start(int device, unsigned int timeout);
ZREDU_API int ZREDU_STDCALL ZREDU_Att_All_Close(int device, unsigned int timeout);
/* The attendance reset needs no capability: 1; 0; the exchange codes. */
ZREDU_API int ZREDU_STDCALL ZREDU_Att_All_Init(int device, unsigned int timeout);

/* Start sign-in: the station is told to begin (reply awaited `timeout`), its
 * receive thread stops and a worker polls it, handing each list to the
 * callback as EVENT_SIGN_IN (ZREDU_SignIn) or EVENT_SIGN_IN_TIME
 * (ZREDU_SignInWithTimeStamp, which needs no capability).  One sign-in runs
 * at a time in the library.
 * 1; 0; ERR_TIMEOUT at once, with nothing sent, when a sign-in already
 * runs on any station; ERR_UNSUPPORTED: the station does not offer sign-in
 * (ZREDU_SignIn only), or the worker could not be made (the station is then
 * read as before); the exchange codes of the start request;
 * ZREDU_ERR_IN_CALLBACK when the receive thread cannot be stopped from
 * where the call is made. */
ZREDU_API int ZREDU_STDCALL ZREDU_SignIn(int device, unsigned int timeout);
ZREDU_API int ZREDU_STDCALL ZREDU_SignInWithTimeStamp(int device, unsigned int timeout);
/* End sign-in: the worker is told to stop and waited for at most 2 s (it
 * polls no more either way), then the close is sent and its answer read for
 * at most 2 s; the receive thread runs again.
 * 1; 0 (not open, or closed meanwhile); ERR_UNSUPPORTED when the station
 * does not offer sign-in; ZREDU_ERR_IN_CALLBACK from inside a sign-in list,
 * or when the receive thread cannot be stopped from where the call is made;
 * ERR_TIMEOUT when another request kept the station busy for 2 s; -1 when
 * the close could not be written (or the station not read before it);
 * ERR_STATUS when no answer came within 2 s or the answer's checksum is
 * wrong.  `unused` is ignored. */
ZREDU_API int ZREDU_STDCALL ZREDU_SignInClose(int device, int unused);

/* -------------------------------------------------------------- Whitelist */

/* Each needs a station that offers the whitelist: ERR_UNSUPPORTED otherwise,
 * with nothing sent. */

/* Switch the whitelist on (enable not 0) or off.  1; 0; ERR_UNSUPPORTED; the
 * exchange codes. */
ZREDU_API int ZREDU_STDCALL ZREDU_EnableWhitelist(int device, int enable, unsigned int timeout);
/* Add the ";"-separated card numbers; `cards` is cut in place: each ";"
 * after a card number becomes a NUL.  Sent in groups of up to 50, every
 * group in order; the first group that failed gives the result.
 * 1; 0; ERR_UNSUPPORTED; ERR_FAILED when the list holds no card number (an
 * empty or null list, separators only, numbers that read as 0; nothing
 * sent); ERR_HEAP; the exchange codes, with the station's own statuses:
 * 0xFE gives ERR_FAILED, 0xFD ERR_WHITELIST_FD, 0xFC ERR_TIMEOUT, any other
 * ERR_STATUS. */
ZREDU_API int ZREDU_STDCALL ZREDU_AddtoWhitelist(int device, char *cards, unsigned int timeout);
/* Remove one card number, or every card when `card` is null.  1; 0;
 * ERR_UNSUPPORTED; the exchange codes. */
ZREDU_API int ZREDU_STDCALL ZREDU_RemovefromWhitelist(int device, const char *card,
                                                      unsigned int timeout);
/* Read the whitelist back into `cards` (room for 200 entries), frame by
 * frame; `seconds` is the read window per frame (above 30 means 2).  The
 * device's receive thread stops for the read and runs again afterwards.
 * 1 (also when the station sent fewer frames or none within the window);
 * 0 (not open, or closed meanwhile); ERR_UNSUPPORTED; ERR_ARGUMENT for a
 * null `cards`, with nothing sent; ERR_TIMEOUT when another request kept the
 * station busy for 5 s, with nothing sent; ZREDU_ERR_IN_CALLBACK when the
 * receive thread cannot be stopped from where the call is made; -1 when the
 * request could not be written; ERR_FAILED when a read failed (the card
 * numbers of earlier frames stay written); ERR_STATUS when the receive
 * thread could not be started again. */
ZREDU_API int ZREDU_STDCALL ZREDU_GetWhitelist(int device, unsigned long long *cards, int seconds);

/* ------------------------------------------------------- Firmware upgrade */

/* The whole upgrade: initialise, version, type, size, the image in blocks,
 * start; each step awaits its reply for `timeout`.  version, size and start
 * value are taken as their low 16 bits, type as its low 8 bits.
 * 1; 0 (not open, or closed from the progress callback); ERR_ARGUMENT for a
 * null image with a non-zero size, with nothing sent; the exchange codes of
 * the first step or block that failed, which ends the sequence. */
ZREDU_API int ZREDU_STDCALL ZREDU_UpgradeStart(int device, int version, int type,
                                               const unsigned char *image, int size,
                                               int start_value, unsigned int timeout);
/* 1; 0; the exchange codes. */
ZREDU_API int ZREDU_STDCALL ZREDU_UpgradeStop(int device, unsigned int timeout);
/* The progress of the image blocks arrives as EVENT_UPGRADE_PROGRESS on the
 * calling thread, inside the call.  The hand-shake and the size wait a fixed
 * 500 ms.  Each: 1; 0; the exchange codes. */
ZREDU_API int ZREDU_CDECL ZREDU_Program_HandShark(int device);
/* Only the high byte of the 16-bit size reaches the station. */
ZREDU_API int ZREDU_CDECL ZREDU_Program_FileSize(int device, int size);
/* 1; 0 (not open, or closed from the progress callback); ERR_ARGUMENT for a
 * null image with a non-zero size, with nothing sent; the exchange codes of
 * the first block that failed. */
ZREDU_API int ZREDU_CDECL ZREDU_Program_File(int device, const unsigned char *image, int size,
                                             unsigned int timeout);
/* Awaits no answer: 1 once written; 0 (not open, or closed meanwhile);
 * ERR_TIMEOUT when another request kept the station busy for 1 s, with
 * nothing sent; -1 when it could not be written. */
ZREDU_API int ZREDU_CDECL ZREDU_Program_Over(int device);

#ifdef __cplusplus
} /* extern "C" */

/* These seven carry C++ linkage: a Windows host finds them under the names
 * its compiler gives these declarations (for example
 * ?ZREDU_StartRecvData@@YGHH@Z). */

/* Send a caller-given configuration and start the answer thread; the stored
 * configuration and the capability block play no part.  types has at least 1
 * entry (modes 1, 2) or 9 entries (mode 3: each sent as its low four bits,
 * like the count).  1 (at once, sending nothing, when the station reports
 * firmware major 1); 0; ERR_ARGUMENT (mode not 1..3, null types, with
 * nothing sent); ERR_UNSUPPORTED (thread not made); the exchange codes;
 * ZREDU_ERR_IN_CALLBACK from a callback on a library thread. */
ZREDU_API int ZREDU_STDCALL ZREDU_AnswerStart(int device, int mode, const int *types, int count,
                                              int timeout);
/* As ZREDU_Stop, with `timeout` for the reply and for the thread's end; 1 at
 * once, sending nothing, when the station reports firmware major 1.  1; 0;
 * the exchange codes; ERR_STATUS also when the thread did not end in time;
 * ZREDU_ERR_IN_CALLBACK from a callback on a library thread. */
ZREDU_API int ZREDU_STDCALL ZREDU_AnswerStop(int device, int timeout);
/* Attendance for one card, given as decimal text (its low 40 bits are sent;
 * a null text is card 0).  1; 0 when the device is not open; 1 at once, with
 * nothing sent, when that station reports firmware major 1; the exchange
 * codes.  A negative time-out waits as its unsigned value (-1: no limit). */
ZREDU_API int ZREDU_STDCALL ZREDU_AttStart(int device, const char *card, int timeout);
ZREDU_API int ZREDU_STDCALL ZREDU_AttClose(int device, const char *card, int timeout);
/* 1; 0; the exchange codes.  A negative time-out waits as its unsigned
 * value. */
ZREDU_API int ZREDU_STDCALL ZREDU_HeartBeat(int device, int timeout);
/* Start or stop the device's receive thread.  Start: 1 (also when it runs);
 * 0 (not open, or closing); ERR_HEAP; ERR_LOCK when the thread could not be
 * made; ZREDU_ERR_IN_CALLBACK from an EVENT_ANSWERS or EVENT_HANDS callback
 * that handles the device.  Stop: 1 (also when none runs); 0;
 * ZREDU_ERR_IN_CALLBACK from the device's own receive thread or a callback
 * that handles the device. */
ZREDU_API int ZREDU_STDCALL ZREDU_StartRecvData(int device);
ZREDU_API int ZREDU_STDCALL ZREDU_StopRecvData(int device);
#endif

#endif /* VORLANIC_H */

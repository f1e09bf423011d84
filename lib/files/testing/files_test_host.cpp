// A test host for the file-sending path: kormax's file handlers on a real
// router against the co-processor simulator (playing the firmware's file
// side), serving "kormax_socket" in the run directory, so that the real
// paxfer runs end to end. Commands on standard input, one per line, each
// answered with one line:
//   behaviour [refuse-open] [short N] [ack N] [no-buffers] [no-opens]
//   push LOCAL TARGET [PIECE]    send a local file to Linux as message-32 pieces
//   closes                       "closes N": close requests received so far
//   open-count                   "open N": files open on the co-processor's side
//   sent                         "sent N": messages the program has sent
//   quit
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "copro/file_service.h"
#include "copro/simulator.h"
#include "event/dispatcher_thread.h"
#include "files/message_handling.h"
#include "files/service_handler.h"
#include "files/testing/buffer_grants.h"
#include "message_router/ipi_driver.h"
#include "message_router/message_catalogue.h"
#include "message_router/router.h"
#include "util/log.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s WORK_DIR STORE_DIR\n", argv[0]);
        return 1;
    }
    setLogOutput(2);
    const std::string channel = std::string(argv[1]) + "/copro_comms_ctrl";
    Copro::Simulator simulator(channel);
    Copro::FileService service(simulator, argv[2]);
    DispatcherThread thread("kormax");
    Router router;
    IpiInterface interface(channel.c_str(), &thread.dispatcher());
    Files::Testing::BufferGrants grants(router);
    Files::MessageHandling files(router, grants.requester());
    Files::ServiceHandler socket(&thread.dispatcher());
    socket.files = &files;
    router.setInterface(&interface);
    interface.drain();
    interface.start();
    if (!simulator.waitForConnections(1)) {
        fprintf(stderr, "no connection to the simulator\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string answer = "ok";
        if (command == "behaviour") {
            Copro::FileService::Behaviour behaviour;
            std::string word;
            while (words >> word) {
                if (word == "refuse-open")
                    behaviour.refuseOpen = true;
                else if (word == "short")
                    words >> behaviour.bufferShortBy;
                else if (word == "ack")
                    words >> behaviour.ackStatus;
                else if (word == "no-buffers")
                    behaviour.answerBuffers = false;
                else if (word == "no-opens")
                    behaviour.answerOpens = false;
            }
            service.setBehaviour(behaviour);
        } else if (command == "push") {
            std::string local, target;
            size_t piece = 1 << 20;
            words >> local >> target >> piece;
            answer = service.push(local, target, piece) == STATUS_OK && simulator.waitForDelivery() ? "ok" : "error";
        } else if (command == "closes") {
            size_t closes = 0;
            for (const Copro::SentMessage& message : simulator.sent())
                closes += message.id == CoproCtrl::FILE_CLOSE;
            answer = "closes " + std::to_string(closes);
        } else if (command == "sent") {
            answer = "sent " + std::to_string(simulator.sentCount());
        } else if (command == "open-count") {
            answer = "open " + std::to_string(service.openCount());
        } else if (command == "quit") {
            break;
        } else {
            answer = "error unknown command";
        }
        printf("%s\n", answer.c_str());
        fflush(stdout);
    }
    // The loop's objects are not torn down one by one: the process ends here.
    fflush(stdout);
    _exit(0);
}

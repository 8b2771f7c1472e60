#include "platform/process/SourceAppAuditToken.h"

namespace tw::platform {

std::optional<std::vector<std::uint8_t>> SourceAppAuditToken::tokenFor(const FlowAddresses& flow) {
    const auto socket = m_diag.findTcpSocket(flow);
    if (!socket) {
        return std::nullopt;
    }
    AuditToken token;
    token.uid = socket->uid;
    token.socketInode = socket->inode;
    if (const auto pid = m_owners.pidOfSocket(socket->inode, socket->uid)) {
        token.pid = *pid;
        token.processStart = processStartTime(*pid).value_or(0);
    }
    return token.bytes();
}

} // namespace tw::platform

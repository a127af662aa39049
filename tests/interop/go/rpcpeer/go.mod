module rpcpeer

go 1.19

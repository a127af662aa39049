module statuswardrpc

go 1.19
